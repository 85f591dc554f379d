// The built-in model presets, offered as suggestions for an agent's model pick. A pick is the
// provider kind, a colon and the model id the provider is asked for; the desktop binds it through
// the user's provider files (see the README).
export const MODEL_PRESETS: { pick: string; label: string }[] = [
  { pick: 'cerebras:gpt-oss-120b', label: 'GPT OSS 120B on Cerebras' },
  { pick: 'atlas:zai-org/glm-4.7', label: 'GLM 4.7' },
  { pick: 'fireworks:accounts/fireworks/models/gpt-oss-120b', label: 'GPT OSS 120B on Fireworks' },
  { pick: 'atlas:moonshotai/kimi-k2.7-code', label: 'Kimi K2.7 Code' },
  { pick: 'openrouter:anthropic/claude-haiku-4.5', label: 'Claude Haiku 4.5 on OpenRouter' },
  { pick: 'deepseek:deepseek/deepseek-v4-flash', label: 'DeepSeek V4 Flash' },
  { pick: 'openrouter:openai/gpt-4o-mini', label: 'GPT-4o mini on OpenRouter' },
  { pick: 'openrouter:openai/gpt-oss-120b', label: 'GPT OSS 120B on OpenRouter' },
  { pick: 'atlas:qwen/qwen3-coder-next', label: 'Qwen3 Coder Next' },
];

// The binding failures of the desktop, recognised so the run view can say where the provider
// files live and show one that works.
const BINDING_TEXTS = [
  /^providers\.json is not valid JSON: /,
  /^provider ".*" is missing ".*"$/,
  /^cannot read .*custom-models\.json: /,
  /^custom-models\.json is not valid JSON: /,
  /^custom-models\.json is not a list$/,
  /^custom model ".*" is missing ".*"$/,
  /^model ".*" is neither a connected provider's model nor in custom-models\.json/,
  /^an agent node has no model selected$/,
];

export function isBindingFailure(text: string): boolean {
  return BINDING_TEXTS.some((re) => re.test(text));
}

export const PROVIDERS_EXAMPLE = `[
  {
    "kind": "local",
    "base_url": "http://127.0.0.1:8080/v1",
    "api_key": "not-needed-locally"
  }
]`;

export const CUSTOM_MODELS_EXAMPLE = `[
  {
    "id": "my-model",
    "base_url": "http://127.0.0.1:8080/v1",
    "api_key": "not-needed-locally",
    "model_id": "qwen2.5-coder-7b-instruct"
  }
]`;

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

// The user's two model files as the desktop reads them (composer_model_sources): never a URL or
// a key, only what each file offers and whether it can be used.
export interface ModelFile {
  file: string;
  state: 'missing' | 'unreadable' | 'invalid' | 'ok';
  problem: string | null;
}
export interface ModelSources {
  providers: ModelFile & { kinds: string[] };
  customModels: ModelFile & { ids: string[] };
}

// "kind:model" split at the first colon; null when either side is empty.
export function splitPick(pick: string): { kind: string; model: string } | null {
  const colon = pick.indexOf(':');
  if (colon <= 0 || colon === pick.length - 1) return null;
  return { kind: pick.slice(0, colon), model: pick.slice(colon + 1) };
}

// The suggestions of the model field: the user's own providers (as "kind:" prefixes to go on
// typing after) and custom models first, then the presets whose provider the user has set up.
// Without the files' answer (outside the desktop) the presets.
export function modelSuggestions(sources: ModelSources | null): { pick: string; label: string }[] {
  if (!sources) return MODEL_PRESETS;
  const kinds = sources.providers.kinds;
  return [
    ...kinds.map((k) => ({ pick: `${k}:`, label: `a model of your provider "${k}" (type its id after the colon)` })),
    ...sources.customModels.ids.map((id) => ({ pick: id, label: 'your custom model' })),
    ...MODEL_PRESETS.filter((m) => kinds.includes(splitPick(m.pick)?.kind ?? '')),
  ];
}

// What the model field says as the user types a pick whose provider kind (the part before the
// first colon) is none of the user's providers: a typo there would only show when a run fails.
// Null while the pick is fine, incomplete, one of the user's custom models, or the files are not
// known.
export function unknownKindNote(pick: string, sources: ModelSources | null): string | null {
  if (!sources) return null;
  const text = pick.trim();
  if (sources.customModels.ids.includes(text)) return null;
  const colon = text.indexOf(':');
  if (colon <= 0) return null;
  const kind = text.slice(0, colon);
  const kinds = sources.providers.kinds;
  if (kinds.includes(kind)) return null;
  const yours = kinds.length === 0 ? null : kinds.map((k) => `"${k}"`).join(', ');
  const why =
    sources.providers.state === 'missing'
      ? 'providers.json is missing'
      : sources.providers.state !== 'ok'
        ? 'providers.json cannot be used'
        : yours === null
          ? 'providers.json names none'
          : `yours are ${yours}`;
  return `"${kind}" is not one of your providers (${why}): the part before the colon names the provider.`;
}

export function providersExample(kind = 'local'): string {
  return PROVIDERS_EXAMPLE.replace('"kind": "local"', `"kind": ${JSON.stringify(kind)}`);
}
export function customModelsExample(id = 'my-model'): string {
  return CUSTOM_MODELS_EXAMPLE.replace('"id": "my-model"', `"id": ${JSON.stringify(id)}`);
}

// What the page says above the desktop's text when a model pick could not be bound: which file
// is missing or wrong, and what to write in it.
export interface BindingAdvice {
  headline: string;
  file: 'providers.json' | 'custom-models.json' | null;
  example: string | null;
  // The advice says all there is: the desktop's own text would only add that the optional
  // custom-models.json is not there, which is no fault to show.
  saysAll?: boolean;
}

// `unmodelled` is the name of the agent that has no model, as the page finds it.
export function bindingAdvice(error: string, picks: string[], sources: ModelSources | null, unmodelled: string | null = null): BindingAdvice | null {
  let m: RegExpExecArray | null;
  if ((m = /^providers\.json is not valid JSON: (.*)$/s.exec(error)))
    return { headline: `providers.json is not valid JSON (${m[1]}): it must be a list of providers, as below.`, file: 'providers.json', example: providersExample() };
  if ((m = /^provider "(.*)" is missing "(.*)"$/.exec(error)))
    return { headline: `The provider "${m[1]}" in providers.json has no "${m[2]}": add it to that entry.`, file: 'providers.json', example: providersExample(m[1]) };
  if ((m = /^custom-models\.json is not valid JSON: (.*)$/s.exec(error)))
    return { headline: `custom-models.json is not valid JSON (${m[1]}): it must be a list of models, as below.`, file: 'custom-models.json', example: customModelsExample() };
  if (/^custom-models\.json is not a list$/.test(error))
    return { headline: 'custom-models.json must be a list of models, as below.', file: 'custom-models.json', example: customModelsExample() };
  if ((m = /^custom model "(.*)" is missing "(.*)"$/.exec(error)))
    return { headline: `The custom model "${m[1]}" in custom-models.json has no "${m[2]}": add it to that entry.`, file: 'custom-models.json', example: customModelsExample(m[1]) };
  if (/^an agent node has no model selected$/.test(error))
    return { headline: `${unmodelled?.trim() || 'An agent'} has no model: select it and type a model in the inspector.`, file: null, example: null };

  const unbound = /^cannot read .*custom-models\.json: /.test(error) || /^model ".*" is neither/.test(error);
  if (!unbound) return null;
  const named = /^model "(.*)" is neither/.exec(error)?.[1];
  const kinds = sources?.providers.kinds ?? [];
  // The pick that bound nowhere: the one the desktop named, else the first whose provider the
  // user does not have.
  const pick = named ?? picks.find((p) => !kinds.includes(splitPick(p)?.kind ?? '')) ?? picks[0];
  if (pick === undefined) return null;
  const split = splitPick(pick);
  if (split) {
    const state = sources?.providers.state;
    const why =
      state === 'missing'
        ? 'providers.json is missing'
        : state === 'unreadable' || state === 'invalid'
          ? `providers.json cannot be used (${sources!.providers.problem})`
          : state === 'ok'
            ? `providers.json has no provider "${split.kind}"`
            : `providers.json is missing or has no provider "${split.kind}"`;
    return {
      headline: `${why}: the model "${pick}" needs a provider with "kind": "${split.kind}" there. Write it as below (custom-models.json is optional).`,
      file: 'providers.json',
      example: providersExample(split.kind),
      saysAll: /^cannot read .*custom-models\.json: .*\(os error 2\)$/.test(error),
    };
  }
  const state = sources?.customModels.state;
  const why = state === 'missing' ? 'custom-models.json is missing' : state === 'ok' ? `custom-models.json has no model "${pick}"` : `custom-models.json has no model "${pick}" or is missing`;
  return {
    headline: `${why}: a model without a provider prefix is looked up there by its "id". Write it as below, or pick "kind:model" of a provider in providers.json.`,
    file: 'custom-models.json',
    example: customModelsExample(pick),
  };
}

const HTTP_REASONS: Record<number, string> = {
  400: 'Bad Request',
  401: 'Unauthorized',
  402: 'Payment Required',
  403: 'Forbidden',
  404: 'Not Found',
  408: 'Request Timeout',
  413: 'Payload Too Large',
  422: 'Unprocessable Entity',
  429: 'Too Many Requests',
  500: 'Internal Server Error',
  502: 'Bad Gateway',
  503: 'Service Unavailable',
  504: 'Gateway Timeout',
};

function messageOf(body: unknown): string | null {
  if (typeof body === 'string') return body.trim() || null;
  if (typeof body !== 'object' || body === null) return null;
  const b = body as Record<string, unknown>;
  for (const key of ['error', 'message', 'detail', 'error_description']) {
    const v = b[key];
    if (typeof v === 'string' && v.trim()) return v.trim();
    if (typeof v === 'object' && v !== null) {
      const inner = messageOf(v);
      if (inner) return inner;
    }
  }
  return null;
}

// A model server's refusal in words: the HTTP status and the message taken out of the error JSON
// it answered, with the raw body kept for whoever wants to see it. Null for any other text.
export function serverError(text: string): { headline: string; raw: string } | null {
  const api = /API error \((\d{3})\): ([\s\S]*)$/.exec(text);
  let prefix: string;
  let status: number | null = null;
  let raw: string;
  if (api) {
    prefix = text.slice(0, api.index);
    status = Number(api[1]);
    raw = api[2];
  } else {
    const brace = text.indexOf('{');
    if (brace < 0) return null;
    prefix = text.slice(0, brace);
    raw = text.slice(brace);
  }
  let parsed: unknown = undefined;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = undefined;
  }
  if (parsed === undefined && status === null) return null;
  const message = parsed !== undefined ? messageOf(parsed) : raw.trim().length <= 300 ? raw.trim() : null;
  const code = status !== null ? `HTTP ${status}${HTTP_REASONS[status] ? ` ${HTTP_REASONS[status]}` : ''}` : 'The server answered';
  return { headline: `${prefix}${code}${message ? `: ${message}` : ''}`, raw };
}

// The page calls the folder a run works on its project; texts from the desktop that call it the
// workspace are shown in the page's word.
export function inPageWords(text: string): string {
  return text.replace(/\b(W|w)orkspace(s?)\b/g, (_m, w: string, s: string) => `${w === 'W' ? 'P' : 'p'}roject${s}`);
}

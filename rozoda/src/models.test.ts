import { describe, expect, it } from 'vitest';
import { bindingAdvice, inPageWords, modelSuggestions, serverError, unknownKindNote, type ModelSources } from './models';

function sources(providers: Partial<ModelSources['providers']>, custom: Partial<ModelSources['customModels']> = {}): ModelSources {
  return {
    providers: { file: '/h/.kestrova/USER/providers.json', state: 'ok', problem: null, kinds: [], ...providers },
    customModels: { file: '/h/.kestrova/USER/custom-models.json', state: 'missing', problem: 'cannot read x', ids: [], ...custom },
  };
}

const NO_CUSTOM = 'cannot read /h/.kestrova/USER/custom-models.json: No such file or directory (os error 2)';

describe('binding failures in words', () => {
  it('says which file is missing or wrong, and gives an entry to write there', () => {
    const cases: [string, string, string[], ModelSources | null, RegExp, string | null, RegExp | null][] = [
      ['no providers.json', NO_CUSTOM, ['local:qwen'], sources({ state: 'missing' }), /^providers\.json is missing: the model "local:qwen" needs a provider with "kind": "local"/, 'providers.json', /"kind": "local"/],
      ['a kind not in providers.json', NO_CUSTOM, ['remote:x'], sources({ kinds: ['local'] }), /^providers\.json has no provider "remote"/, 'providers.json', /"kind": "remote"/],
      ['files not known', NO_CUSTOM, ['local:q'], null, /^providers\.json is missing or has no provider "local"/, 'providers.json', /"kind": "local"/],
      ['the unbound pick among bound ones', NO_CUSTOM, ['local:a', 'other:b'], sources({ kinds: ['local'] }), /provider "other"/, 'providers.json', /"kind": "other"/],
      ['a custom id without the file', NO_CUSTOM, ['my-model'], sources({ state: 'missing' }), /^custom-models\.json is missing: a model without a provider prefix/, 'custom-models.json', /"id": "my-model"/],
      ['invalid providers.json', 'providers.json is not valid JSON: expected value at line 1 column 2', ['local:q'], null, /^providers\.json is not valid JSON \(expected value at line 1 column 2\)/, 'providers.json', /"kind"/],
      ['a provider without its key', 'provider "local" is missing "api_key"', ['local:q'], null, /^The provider "local" in providers\.json has no "api_key"/, 'providers.json', /"kind": "local"/],
      ['a custom model not a list', 'custom-models.json is not a list', ['m'], null, /must be a list of models/, 'custom-models.json', /"id"/],
      [
        'named by the desktop',
        'model "gone" is neither a connected provider\'s model nor in custom-models.json — was it removed from your Kestrova models?',
        ['gone'],
        sources({}, { state: 'ok', ids: ['kept'] }),
        /^custom-models\.json has no model "gone"/,
        'custom-models.json',
        /"id": "gone"/,
      ],
      ['no model', 'an agent node has no model selected', [], null, /^An agent has no model: select it/, null, null],
    ];
    for (const [what, error, picks, src, headline, file, example] of cases) {
      const advice = bindingAdvice(error, picks, src);
      expect(advice, what).not.toBeNull();
      expect(advice!.headline, what).toMatch(headline);
      expect(advice!.file, what).toBe(file);
      if (example) expect(advice!.example, what).toMatch(example);
    }
    expect(bindingAdvice('relay turn timed out', ['local:q'], null)).toBeNull();
  });

  it('names the agent without a model where the page knows it', () => {
    const text = (name: string | null) => bindingAdvice('an agent node has no model selected', [], null, name)?.headline;
    expect(text('Agent 2')).toBe('Agent 2 has no model: select it and type a model in the inspector.');
    expect(text('  ')).toBe('An agent has no model: select it and type a model in the inspector.');
  });

  it('leaves out the missing custom-models.json only where that file is optional', () => {
    const saysAll = (error: string, picks: string[]) => bindingAdvice(error, picks, sources({ state: 'missing' }))?.saysAll === true;
    // A provider's model: the advice is about providers.json, the missing optional file no fault.
    expect(saysAll(NO_CUSTOM, ['local:qwen'])).toBe(true);
    // A custom model's id: that file is where it is looked up, so its text stays.
    expect(saysAll(NO_CUSTOM, ['my-model'])).toBe(false);
    // The file there but unreadable is a fault to show.
    expect(saysAll('cannot read /h/.kestrova/USER/custom-models.json: Permission denied (os error 13)', ['local:qwen'])).toBe(false);
  });
});

describe('server errors in words', () => {
  it('gives the status and the message out of the JSON, and keeps the raw body', () => {
    const body = '{"error":{"message":"The model `nope` does not exist","type":"invalid_request_error","code":"model_not_found"}}';
    const cases: [string, string | null][] = [
      [`LLM error: API error (404): ${body}`, 'LLM error: HTTP 404 Not Found: The model `nope` does not exist'],
      ['LLM error: API error (429): {"message":"slow down"}', 'LLM error: HTTP 429 Too Many Requests: slow down'],
      ['LLM error: API error (400): {"detail":"bad temperature"}', 'LLM error: HTTP 400 Bad Request: bad temperature'],
      ['LLM error: API error (500): {"error":"boom"}', 'LLM error: HTTP 500 Internal Server Error: boom'],
      ['LLM error: API error (599): {}', 'LLM error: HTTP 599'],
      ['LLM error: API error (502): <html>Bad gateway</html>', 'LLM error: HTTP 502 Bad Gateway: <html>Bad gateway</html>'],
      ['stream failed: {"error":{"message":"context too long"}}', 'stream failed: The server answered: context too long'],
      ['plain text failure', null],
      ['a brace { that is not JSON', null],
    ];
    for (const [text, headline] of cases) expect([text, serverError(text)?.headline ?? null]).toEqual([text, headline]);
    expect(serverError(`LLM error: API error (404): ${body}`)!.raw).toBe(body);
  });
});

describe('the page’s words', () => {
  it('calls the workspace the project', () => {
    expect(inPageWords('Path escapes the workspace boundary: ../x')).toBe('Path escapes the project boundary: ../x');
    expect(inPageWords('Workspace "a" is not a directory; workspaces')).toBe('Project "a" is not a directory; projects');
    expect(inPageWords('workspaceRoot stays')).toBe('workspaceRoot stays');
  });
});

describe('model suggestions', () => {
  it('come from the user’s providers and custom models, then the presets of those providers', () => {
    const picks = modelSuggestions(sources({ kinds: ['local', 'openrouter'] }, { state: 'ok', ids: ['my-model'] })).map((m) => m.pick);
    expect(picks.slice(0, 3)).toEqual(['local:', 'openrouter:', 'my-model']);
    expect(picks.slice(3).every((p) => p.startsWith('openrouter:'))).toBe(true);
    expect(picks.length).toBeGreaterThan(3);
    // Without the files' answer, the presets.
    expect(modelSuggestions(null).length).toBe(9);
  });
});

describe('a provider kind the user does not have', () => {
  it('is said while the pick is typed, and only then', () => {
    const mine = sources({ kinds: ['local', 'remote'] }, { state: 'ok', ids: ['my:model'] });
    const cases: [string, ModelSources | null, string | null][] = [
      ['ocal:qwen2.5-coder', mine, '"ocal" is not one of your providers (yours are "local", "remote"): the part before the colon names the provider.'],
      ['local:qwen2.5-coder', mine, null],
      ['remote:', mine, null],
      // Not yet a kind, or a custom model's own id.
      ['ocal', mine, null],
      [':qwen', mine, null],
      ['my:model', mine, null],
      // What the files say is part of the note; without their answer nothing is said.
      ['local:q', sources({ state: 'missing' }), '"local" is not one of your providers (providers.json is missing): the part before the colon names the provider.'],
      ['local:q', sources({ state: 'invalid', problem: 'x' }), '"local" is not one of your providers (providers.json cannot be used): the part before the colon names the provider.'],
      ['local:q', sources({ kinds: [] }), '"local" is not one of your providers (providers.json names none): the part before the colon names the provider.'],
      ['ocal:q', null, null],
    ];
    for (const [pick, src, note] of cases) expect(unknownKindNote(pick, src), pick).toBe(note);
  });
});

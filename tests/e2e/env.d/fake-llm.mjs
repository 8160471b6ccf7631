// The fake LLM server (tests/fakes/fake_ollama_server.py) on a free loopback port,
// listing the model the preferences name by default.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { repoRoot } from '../lib/env.mjs';
import { waitFor } from '../lib/proc.mjs';

export const LLM_MODEL = 'qwen2.5:3b-instruct-q4_K_M';

export default async function fakeLlm(env) {
  const portFile = path.join(env.base, 'fake-llm.port');
  env.spawnDaemon('python3', [
    path.join(repoRoot, 'tests/fakes/fake_ollama_server.py'),
    '--listen',
    '127.0.0.1:0',
    '--port-file',
    portFile,
    '--models',
    LLM_MODEL,
    '--exit-with-parent',
  ]);
  await waitFor(() => existsSync(portFile) && readFileSync(portFile, 'utf8').trim(), {
    timeoutMs: 10000,
    what: 'the fake LLM server',
  });
  const url = `http://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}`;
  return {
    url,
    model: LLM_MODEL,
    /** The requests it received (its own control requests left out). */
    async requests(pathname) {
      const all = await (await fetch(`${url}/__fake/requests`)).json();
      return all.filter((r) => !r.path.startsWith('/__fake/') && (!pathname || r.path === pathname));
    },
    async script(obj) {
      await fetch(`${url}/__fake/script`, { method: 'POST', body: JSON.stringify(obj) });
    },
  };
}

// Installs the generated Whisper model (it hears "hello world" in any speech) and the
// real Silero VAD into the test's configuration directory, as a finished download
// leaves them, and makes the espeak-ng speech the test plays.
import { execFile } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { program, repoRoot } from '../lib/env.mjs';

const run = promisify(execFile);
const buildDir = path.dirname(program);
const modelsDir = path.join(buildDir, 'test-fixtures/models');
const speechDir = path.join(buildDir, 'test-fixtures/speech');

export const MODEL_ID = 'whisper-tiny.en';
const EXTRACTED_DIR = 'sherpa-onnx-whisper-tiny.en';

let fixtures;
/**
 * Makes the speech files and the real Silero VAD (once per run: the script checks the
 * VAD files by hash and remakes the speech); resolves with their paths.
 */
export async function speechFixtures() {
  fixtures ??= run('bash', [path.join(repoRoot, 'tests/fixtures/asr-fixtures.sh'), speechDir]);
  await fixtures;
  return {
    vad: path.join(speechDir, 'silero_vad_v5.onnx'),
    hello: path.join(speechDir, 'hello.wav'),
    sentence: path.join(speechDir, 'sentence.wav'),
  };
}

export default async function speechModels(env) {
  const generated = path.join(modelsDir, EXTRACTED_DIR);
  if (!existsSync(generated)) throw new Error(`${generated} is missing: the build generates it (make build)`);
  const speech = await speechFixtures();
  const models = path.join(env.configDir, 'models');
  const dest = path.join(models, MODEL_ID);
  mkdirSync(dest, { recursive: true });
  cpSync(generated, path.join(dest, EXTRACTED_DIR), { recursive: true });
  writeFileSync(
    path.join(dest, 'manifest.json'),
    JSON.stringify({ extractedDir: EXTRACTED_DIR, id: MODEL_ID, status: 'installed' }, null, 2),
  );
  copyFileSync(speech.vad, path.join(models, 'silero_vad.onnx'));
  return { modelId: MODEL_ID, hello: speech.hello, sentence: speech.sentence };
}

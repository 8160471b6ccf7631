// Installs the generated speaker models (segmentation and embedding; the embedding tells
// voices apart by pitch) into the test's configuration directory where a finished
// download leaves them, and makes the espeak-ng voices the test plays.
import { execFile } from 'node:child_process';
import { cpSync, existsSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { program, repoRoot } from '../lib/env.mjs';

const run = promisify(execFile);
const buildDir = path.dirname(program);
const generated = path.join(buildDir, 'test-fixtures/models/diarization');
const voicesDir = path.join(buildDir, 'test-fixtures/speakers');

let voices;
function speakerVoices() {
  // Once per run.
  voices ??= run('bash', [path.join(repoRoot, 'tests/fixtures/speaker-fixtures.sh'), voicesDir]);
  return voices;
}

export default async function speakerModels(env) {
  if (!existsSync(generated)) throw new Error(`${generated} is missing: the build generates it (make build)`);
  await speakerVoices();
  cpSync(generated, path.join(env.configDir, 'models', 'diarization'), { recursive: true });
  return {
    /** About five seconds of a low en-us voice. */
    voiceA: path.join(voicesDir, 'voice-a-1.wav'),
    voiceB: path.join(voicesDir, 'voice-b-1.wav'),
  };
}

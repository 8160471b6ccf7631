// A private PulseAudio server for one test (scripts/start-pulse.sh): the default
// microphone is fed by whatever plays into the sink "test_mic_feed", system audio is
// the monitor of "test_speaker".
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';

import { repoRoot } from '../lib/env.mjs';

const run = promisify(execFile);
const script = path.join(repoRoot, 'scripts/start-pulse.sh');

export default async function pulse(env) {
  const dir = path.join(env.base, 'pulse');
  await run(script, [dir], { env: env.processEnv() });
  env.onCleanup(() => run(script, ['--stop', dir], { env: env.processEnv() }));
  env.vars.PULSE_SERVER = `unix:${dir}/pulse/native`;
  const clientEnv = () => env.processEnv();
  return {
    dir,
    /** Plays a sound file into the microphone and resolves when it has been played. */
    speak: (file) => run('paplay', ['--device=test_mic_feed', file], { env: clientEnv() }),
  };
}

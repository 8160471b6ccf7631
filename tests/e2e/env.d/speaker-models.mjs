// Installs the generated speaker models (an energy detector for segmentation, pitch
// harmonics for the embedding) into the test's configuration directory as a finished
// download leaves them, and makes the two espeak-ng voices: A low, B high. dialogue()
// writes a session's audio.wav of A, B, A with half a second between them.
import { execFile } from 'node:child_process';
import { cpSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { program, repoRoot } from '../lib/env.mjs';

const run = promisify(execFile);
const buildDir = path.dirname(program);
const modelsDir = path.join(buildDir, 'test-fixtures/models/diarization');
const voicesDir = path.join(buildDir, 'test-fixtures/speakers');
const RATE = 16000;

let voices;
function voiceFixtures() {
  // Once per run: espeak-ng without dither gives the same samples every time.
  voices ??= run('bash', [path.join(repoRoot, 'tests/fixtures/speaker-fixtures.sh'), voicesDir]);
  return voices;
}

/** The 16-bit samples of a mono PCM WAV file. */
function readWav(file) {
  const b = readFileSync(file);
  for (let at = 12; at + 8 <= b.length; ) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'data') return new Int16Array(b.buffer.slice(b.byteOffset + at + 8, b.byteOffset + at + 8 + size));
    at += 8 + size + (size % 2);
  }
  throw new Error(`${file} has no data chunk`);
}

function writeWav(file, samples) {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8, 'ascii');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'ascii');
  h.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([h, data]));
}

/** Seconds of the first and last sample louder than -34 dBFS, from `offset` samples in. */
function voiced(samples, offset) {
  let first = -1;
  let last = -1;
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) > 0.02 * 32767) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return { start: (offset + first) / RATE, end: (offset + last + 1) / RATE };
}

export default async function speakerModels(env) {
  if (!existsSync(modelsDir)) throw new Error(`${modelsDir} is missing: the build generates it (make build)`);
  await voiceFixtures();
  cpSync(modelsDir, path.join(env.configDir, 'models/diarization'), { recursive: true });
  return {
    /** About five seconds of the low voice A, and of the high voice B. */
    voiceA: path.join(voicesDir, 'voice-a-1.wav'),
    voiceB: path.join(voicesDir, 'voice-b-1.wav'),
    /**
     * Writes voices A, B, A with 0.5 s of silence between them to file; returns where
     * each one speaks, in seconds.
     */
    dialogue(file) {
      const parts = ['voice-a-1', 'voice-b-1', 'voice-a-2'].map((n) => readWav(path.join(voicesDir, `${n}.wav`)));
      const gap = RATE / 2;
      const total = parts.reduce((n, p) => n + p.length, 0) + gap * (parts.length - 1);
      const all = new Int16Array(total);
      const spans = [];
      let at = 0;
      for (const p of parts) {
        all.set(p, at);
        spans.push(voiced(p, at));
        at += p.length + gap;
      }
      writeWav(file, all);
      return spans;
    },
  };
}

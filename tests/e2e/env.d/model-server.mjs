// A loopback release-download site for speech models: the generated Whisper model
// packed as the archive a real release holds (tar.bz2 of its directory) and the real
// Silero VAD, under the paths the program asks for. The program is pointed at it with
// VESKO_DOWNLOAD_BASE_URL. A test can make a path fail with a status, or hold an archive
// after part of it so that a download stays under way until the test lets it finish.
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';

import { program } from '../lib/env.mjs';
import { speechFixtures } from './speech-models.mjs';

const run = promisify(execFile);
const buildDir = path.dirname(program);
const ASR_PATH = '/k2-fsa/sherpa-onnx/releases/download/asr-models/';

let archive;
/** The generated Whisper tiny model as its release archive, made once per run. */
function tinyArchive() {
  archive ??= (async () => {
    const models = path.join(buildDir, 'test-fixtures/models');
    if (!existsSync(path.join(models, 'sherpa-onnx-whisper-tiny.en'))) {
      throw new Error(`${models}/sherpa-onnx-whisper-tiny.en is missing: the build generates it (make build)`);
    }
    const dir = path.join(buildDir, 'test-fixtures/archives');
    mkdirSync(dir, { recursive: true });
    const file = path.join(dir, 'sherpa-onnx-whisper-tiny.en.tar.bz2');
    await run('tar', ['-cjf', file, '-C', models, 'sherpa-onnx-whisper-tiny.en']);
    return file;
  })();
  return archive;
}

export default async function modelServer(env) {
  const tiny = await tinyArchive();
  const tinyPath = `${ASR_PATH}sherpa-onnx-whisper-tiny.en.tar.bz2`;
  const files = new Map([
    [tinyPath, tiny],
    [`${ASR_PATH}silero_vad.onnx`, (await speechFixtures()).vad],
  ]);
  const failures = new Map();
  const holds = new Map();
  const requests = [];

  const server = http.createServer(async (req, res) => {
    const url = req.url.split('?')[0];
    requests.push(url);
    if (failures.has(url)) {
      res.writeHead(failures.get(url), { 'Content-Type': 'text/plain' });
      return res.end('failed on purpose');
    }
    const file = files.get(url);
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('404 page not found');
    }
    const data = readFileSync(file);
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': data.length });
    const hold = holds.get(url);
    if (hold) {
      const at = Math.min(hold.bytes, data.length);
      res.write(data.subarray(0, at));
      hold.reached();
      await hold.released;
      res.end(data.subarray(at));
    } else {
      res.end(data);
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  env.onCleanup(
    () =>
      new Promise((resolve) => {
        for (const h of holds.values()) h.release();
        server.close(resolve);
        server.closeAllConnections();
      }),
  );
  const url = `http://127.0.0.1:${server.address().port}`;
  env.vars.VESKO_DOWNLOAD_BASE_URL = url;
  const archiveUrl = (extractedDir) => `${url}${ASR_PATH}${extractedDir}.tar.bz2`;

  return {
    url,
    requests,
    archiveUrl,
    /** Answers the archive of a model directory with this HTTP status. */
    fail(extractedDir, status) {
      failures.set(`${ASR_PATH}${extractedDir}.tar.bz2`, status);
    },
    /**
     * Sends the first `fraction` of the tiny model's archive and waits: `reached` resolves
     * when that part has gone out, `release()` sends the rest.
     */
    hold(fraction) {
      let release, reached;
      const h = {
        bytes: Math.floor(readFileSync(tiny).length * fraction),
        released: new Promise((r) => (release = r)),
        reachedOnce: new Promise((r) => (reached = r)),
      };
      h.release = release;
      h.reached = reached;
      holds.set(tinyPath, h);
      return { reached: h.reachedOnce, release: () => h.release() };
    },
  };
}

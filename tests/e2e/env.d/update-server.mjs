// A loopback update server (VESKO_UPDATE_BASE_URL): answers "/api/update" with the
// manifest the test sets and serves release files by path. Records every request.
import http from 'node:http';

import { buildVersion } from '../lib/env.mjs';

export default async function updateServer(env) {
  const requests = [];
  const files = new Map();
  let manifest = { version: buildVersion(), platforms: {} };
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url === '/api/update') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
    } else if (files.has(req.url)) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(files.get(req.url));
    } else {
      res.writeHead(404);
      res.end('404 page not found');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  env.onCleanup(
    () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  );
  const url = `http://127.0.0.1:${server.address().port}`;
  env.vars.VESKO_UPDATE_BASE_URL = url;
  return {
    url,
    requests,
    offer(m) {
      manifest = m;
    },
    serve(path, bytes) {
      files.set(path, bytes);
    },
  };
}

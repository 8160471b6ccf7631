// The .deb as a user's machine gets it, unpacked into a temporary root (not installed):
// its files and their modes, the menu entry and AppStream data against the validators,
// the private libraries found through the program's relative run path, and the
// unpacked program started under Xvfb and answering over the bridge.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { lstatSync, readFileSync, readlinkSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp } from '../e2e/lib/app.mjs';

const run = promisify(execFile);
const root = process.env.VESKO_PACKAGE_ROOT;
const deb = process.env.VESKO_PACKAGE_DEB;
const ID = 'app.vesko.Vesko';
// The project's version, as the build has it.
const VERSION = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8').match(/project\(vesko VERSION ([\d.]+)/)[1];

test('the package holds the program, its libraries, menu entry, icon and AppStream data', async () => {
  assert.ok(root, 'VESKO_PACKAGE_ROOT (scripts/run-package-test.sh sets it)');
  const link = path.join(root, 'usr/bin/vesko');
  assert.ok(lstatSync(link).isSymbolicLink());
  assert.equal(readlinkSync(link), '../lib/vesko/vesko');
  const mode = (p) => statSync(path.join(root, p)).mode & 0o777;
  assert.equal(mode('usr/lib/vesko/vesko'), 0o755);
  for (const lib of ['libsherpa-onnx-c-api.so', 'libonnxruntime.so']) assert.equal(mode(`usr/lib/vesko/lib/${lib}`), 0o644);
  for (const f of [`usr/share/applications/${ID}.desktop`, `usr/share/icons/hicolor/scalable/apps/${ID}.svg`,
    `usr/share/metainfo/${ID}.metainfo.xml`, 'usr/share/doc/vesko/copyright', 'usr/share/man/man1/vesko.1.gz']) {
    assert.equal(mode(f), 0o644, f);
  }
  const { stdout } = await run('dpkg-deb', ['-f', deb, 'Package', 'Version', 'Architecture', 'Depends']);
  assert.match(stdout, /^Package: vesko$/m);
  assert.ok(stdout.split('\n').includes(`Version: ${VERSION}`), stdout);
  assert.match(stdout, /^Architecture: amd64$/m);
  // Computed from the shared libraries, not written by hand.
  for (const dep of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libcurl4', 'libarchive13', 'libssl3', 'libpulse0']) {
    assert.match(stdout, new RegExp(`Depends:.*\\b${dep.replace(/\./g, '\\.')}\\b`), dep);
  }
});

test('the menu entry and the AppStream data validate', async () => {
  await run('desktop-file-validate', [path.join(root, `usr/share/applications/${ID}.desktop`)]);
  const { stdout } = await run('appstreamcli', ['validate', '--no-net', '--no-color',
    path.join(root, `usr/share/metainfo/${ID}.metainfo.xml`)]);
  assert.match(stdout, /Validation was successful/);
});

test('the program finds its private libraries inside the package, not in the build tree', async () => {
  const program = path.join(root, 'usr/lib/vesko/vesko');
  const { stdout: dyn } = await run('readelf', ['-d', program]);
  assert.match(dyn, /RUNPATH.*\[\$ORIGIN\/lib\]/);
  const { stdout } = await run('ldd', [program]);
  for (const lib of ['libsherpa-onnx-c-api.so', 'libonnxruntime.so']) {
    const line = stdout.split('\n').find((l) => l.includes(lib));
    assert.ok(line, `${lib} in ldd`);
    assert.ok(line.includes(path.join(root, 'usr/lib/vesko/lib', lib)), line);
  }
});

test('the unpacked program starts and answers over the bridge', async (t) => {
  const { stdout } = await run('dpkg-deb', ['-f', deb, 'Version']);
  const version = stdout.trim();
  const app = await launchApp(t);
  assert.equal(await app.call('PreferencesService', 'GetVersion'), version);
  assert.equal(await app.call('UpdaterService', 'GetCurrentVersion'), version);
  assert.equal(await app.call('UpdaterService', 'GetState'), 'idle');
  await app.close();
});

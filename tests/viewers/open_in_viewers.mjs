// Opens each profile or trace file given on the command line as a user would:
// in speedscope, in headless Chromium, and (for .pb.gz files) with npm's
// pprof-format decoder. Prints, as one JSON object per file, what each of
// them read, for test_viewers.py to check:
//
//   node open_in_viewers.mjs cpu.pb.gz heap.pb.gz trace.json
//
// speedscope is asked for its own export of what it imported (its Export
// button): the frames with their names, files and lines, and the profiles.
// Its warnings about slices that do not nest are counted.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Profile } from 'pprof-format';

const here = path.dirname(fileURLToPath(import.meta.url));
const speedscopeDir = path.join(here, 'node_modules/speedscope/dist/release');
const files = process.argv.slice(2);

function decodePprof(file) {
  const profile = Profile.decode(zlib.gunzipSync(fs.readFileSync(file)));
  const strings = profile.stringTable.strings;
  const functions = new Map(profile.function.map(f => [Number(f.id), f]));
  const lineOf = line => {
    const f = functions.get(Number(line.functionId));
    return { function: strings[Number(f.name)], file: strings[Number(f.filename)],
             line: Number(line.line) };
  };
  return {
    sampleTypes: profile.sampleType.map(t => strings[Number(t.type)]),
    samples: profile.sample.length,
    locations: profile.location.map(l => l.line.map(lineOf)),
  };
}

// speedscope's files and the files under test, from one loopback origin.
function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    let file = null;
    if (url.pathname.startsWith('/speedscope/'))
      file = path.join(speedscopeDir, path.normalize(url.pathname.slice('/speedscope/'.length)));
    const name = url.pathname.slice('/files/'.length);
    if (url.pathname.startsWith('/files/'))
      file = files.find(f => path.basename(f) === name) ?? null;
    if (file === null || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
                    '.wasm': 'application/wasm' };
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function openInSpeedscope(context, base, file) {
  const page = await context.newPage();
  const errors = [];
  let nestingWarnings = 0;
  page.on('pageerror', e => errors.push(String(e)));
  page.on('console', m => {
    if (m.type() === 'error')
      errors.push(m.text());
    if (m.type() === 'warning' && /Tried to end|still open at end/.test(m.text()))
      ++nestingWarnings;
  });
  const profileUrl = `${base}/files/${encodeURIComponent(path.basename(file))}`;
  await page.goto(`${base}/speedscope/index.html#profileURL=${encodeURIComponent(profileUrl)}`);
  const exportTab = page.getByText('Export');
  const failed = page.getByText('Something went wrong');
  await Promise.race([exportTab.waitFor({ timeout: 60000 }), failed.waitFor({ timeout: 60000 })]).catch(async e => { if (process.env.SCREENSHOT) await page.screenshot({ path: process.env.SCREENSHOT }); throw e; });
  if (await failed.isVisible())
    return { errors: errors.length ? errors : ['speedscope could not import the file'] };
  const [download] = await Promise.all([page.waitForEvent('download'), exportTab.click()]);
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  await page.close();
  return {
    errors,
    nestingWarnings,
    frames: exported.shared.frames,
    profiles: exported.profiles.map(p => ({ name: p.name, type: p.type, unit: p.unit })),
  };
}

const server = await serve();
const base = `http://127.0.0.1:${server.address().port}`;
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-viewers-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  // Chromium's sandbox cannot start as root; elsewhere it stays on.
  chromiumSandbox: process.getuid() !== 0,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
  acceptDownloads: true,
});
const results = {};
try {
  for (const file of files) {
    results[path.basename(file)] = {
      pprof: file.endsWith('.pb.gz') ? decodePprof(file) : null,
      speedscope: await openInSpeedscope(context, base, file),
    };
  }
} finally {
  await context.close();
  server.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(results));

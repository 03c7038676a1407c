// The demo page in headless Chromium, served by the real server's HTTP port:
// two pages log on as two users, join a group, and see each other's messages,
// and a TCP client of the same movie talks with them. The browser
// is the installed one (CHROMIUM, or chromium on the PATH); nothing is
// downloaded. A screenshot of each page goes to the build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import puppeteer from 'puppeteer-core';

import { ServerProcess, haveServer } from './server.js';
import { KestClient } from '../src/index.js';

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this one
    }
  }
  return undefined;
}

const chromium = findChromium();
const buildDir = process.env.KEST_BUILD_DIR ?? fileURLToPath(new URL('../../../build/', import.meta.url));
const skip = !haveServer ? 'no server binary' : !chromium ? 'no chromium installed' : false;

let server;
let site;
let terminal;
let browser;
let profile;

before(async () => {
  if (skip) return;
  server = await ServerProcess.start({ ports: ['serverport', 'websocketport'] });
  site = { url: `http://127.0.0.1:${server.ports.websocketport}/` };
  profile = mkdtempSync(join(tmpdir(), 'kest-chromium-'));
  const args = [
    '--headless=new',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    // Two pages are open at once; the one behind must keep its timers.
    '--disable-background-timer-throttling',
    '--disable-renderer-backgrounding',
    '--disable-backgrounding-occluded-windows',
  ];
  // Chromium will not start as root with its sandbox; other users keep it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir: profile, args });
});

after(async () => {
  await browser?.close();
  terminal?.close();
  await server?.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function logOn(user) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.on('pageerror', (e) => assert.fail(`${user}'s page: ${e.message}`));
  await page.goto(site.url);
  await page.type('#user', user);
  await page.type('#password', 'pw');
  await page.click('#logon-button');
  await page.waitForSelector('#chat:not([hidden])');
  return page;
}

function waitForMessage(page, text) {
  return page.waitForFunction(
    (t) => [...document.querySelectorAll('#messages li .body')].some((b) => b.textContent === t),
    { timeout: 5000 },
    text,
  );
}

test('two pages chat through the real server', { skip }, async () => {
  const ann = await logOn('ann');
  const bob = await logOn('bob');

  // Both see both users once the lists refresh.
  for (const page of [ann, bob]) {
    await page.waitForFunction(() => document.querySelectorAll('#users li').length === 2, { timeout: 10000 });
  }

  await bob.type('#text', 'hello from bob');
  await bob.click('#send button');
  await waitForMessage(ann, 'hello from bob');
  const from = await ann.$eval('#messages li:last-child .from', (e) => e.textContent);
  assert.equal(from, 'bob');

  // A group: ann joins it, bob sees it and writes to it.
  await ann.type('#group-name', '@team');
  await ann.click('#join button');
  await bob.waitForFunction(() => [...document.querySelectorAll('#to option')].some((o) => o.value === '@team'), {
    timeout: 10000,
  });
  await bob.select('#to', '@team');
  await bob.type('#text', 'to the team');
  await bob.click('#send button');
  await waitForMessage(ann, 'to the team');

  // And to one user.
  await ann.select('#to', 'bob');
  await ann.type('#text', 'just for bob');
  await ann.click('#send button');
  await waitForMessage(bob, 'just for bob');

  // A TCP client in the same movie reaches both pages, and they reach it.
  terminal = await KestClient.connect(`tcp://127.0.0.1:${server.ports.serverport}`);
  await terminal.logon('chat', 'tom', 'pw');
  const atTom = new Promise((resolve) => terminal.on('message', (m) => m.senderID === 'ann' && resolve(m)));
  terminal.send('@AllUsers', 'chat', 'hello from the terminal');
  await waitForMessage(ann, 'hello from the terminal');
  await waitForMessage(bob, 'hello from the terminal');
  await ann.waitForFunction(() => [...document.querySelectorAll('#to option')].some((o) => o.value === 'tom'), {
    timeout: 10000,
  });
  await ann.select('#to', 'tom');
  await ann.type('#text', 'hi tom');
  await ann.click('#send button');
  assert.equal((await atTom).value.text, 'hi tom');

  mkdirSync(buildDir, { recursive: true });
  await ann.screenshot({ path: join(buildDir, 'demo-page-ann.png') });
  await bob.screenshot({ path: join(buildDir, 'demo-page-bob.png') });
});

test('a refused logon is shown on the page', { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(site.url);
  await page.type('#user', 'ann2');
  await page.$eval('#movie', (e) => (e.value = ''));
  await page.click('#logon-button');
  // An empty movie name is not accepted by the form itself.
  assert.equal(await page.$eval('#chat', (e) => e.hidden), true);
  await page.type('#movie', 'chat');
  await page.$eval('#url', (e) => (e.value = e.value.replace('/kest', '/nothing')));
  await page.click('#logon-button');
  await page.waitForFunction(() => document.querySelector('#logon-error').textContent !== '', { timeout: 5000 });
  assert.equal(await page.$eval('#chat', (e) => e.hidden), true);
});

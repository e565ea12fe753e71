// The site in Chromium through nginx over HTTPS: the start page over HTTP/2,
// a press of its button, the clicked page, with the headers the proxy adds
// and nothing the page's Content-Security-Policy refuses.
//
// Run by deploy_test.py (ProxyTest), which sets CHROMIUM, BASE_URL, SPKI_HASH
// (the test certificate's key, the only one Chromium is told to accept),
// PUBLIC_DIR, SCREENSHOT_DIR, CSP and ACCESS_LOG. playwright-core is the one
// tests/browser installs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  firstElementText, heading, launch, openPage, pressButton, required, squeeze, startButton, watchForTrouble,
} from '../browser/chromium.mjs';

const env = (name) => required(name, 'tests/deploy/run');
const baseUrl = env('BASE_URL');
const publicDir = env('PUBLIC_DIR');
const policy = env('CSP');

let browser;
let page;
let trouble;

before(async () => {
  browser = await launch(env('CHROMIUM'), [`--ignore-certificate-errors-spki-list=${env('SPKI_HASH')}`]);
  ({ page } = await openPage(browser));
  // CSP violations and blocked loads show as console errors or warnings.
  trouble = watchForTrouble(page, { warnings: true });
});

after(async () => {
  await browser?.close();
});

async function checkAnswer(response, protocol) {
  const headers = await response.allHeaders();
  assert.equal(headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(headers['x-content-type-options'], 'nosniff');
  assert.equal(headers['content-security-policy'], policy);
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol), protocol);
  assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
  const security = await response.securityDetails();
  assert.ok(security, 'not over TLS');
  assert.match(security.protocol, /^TLS 1\.[23]$/);
}

test('the start page over HTTP/2, styled, with its button', async () => {
  const response = await page.goto(baseUrl);
  assert.equal(response.status(), 200);
  await checkAnswer(response, 'h2');
  assert.equal(await page.title(), firstElementText(publicDir, 'index.html', 'title'));
  const button = startButton(page);
  assert.equal(await button.count(), 1);
  // The inline style applied: a policy that refused it would leave the
  // browser's default grey button.
  assert.equal(await button.evaluate((node) => getComputedStyle(node).backgroundColor), 'rgb(42, 109, 244)');
  await page.screenshot({ path: path.join(env('SCREENSHOT_DIR'), 'deploy-home.png') });
  assert.deepEqual(trouble, []);
});

test('pressing the button lands on the clicked page', async () => {
  const response = await pressButton(page, baseUrl);
  assert.equal(response.status(), 200);
  await checkAnswer(response, 'h2');
  assert.equal(await page.title(), firstElementText(publicDir, 'clicked.html', 'title'));
  assert.equal(squeeze(await heading(page).innerText()), firstElementText(publicDir, 'clicked.html', 'h1'));
  assert.equal(await page.locator('a[href="/"]').evaluate((node) => getComputedStyle(node).color), 'rgb(42, 109, 244)');
  await page.screenshot({ path: path.join(env('SCREENSHOT_DIR'), 'deploy-clicked.png') });
  assert.deepEqual(trouble, []);
});

test('nginx logged both over HTTP/2', async () => {
  const lines = readFileSync(env('ACCESS_LOG'), 'utf8').split('\n');
  const browserLines = lines.filter((line) => / HTTP\/2\.0 upstream=/.test(line) && /"(GET \/|POST \/clicked) HTTP\/2\.0" 200 /.test(line));
  assert.ok(browserLines.some((line) => line.includes('"GET / HTTP/2.0" 200 ')), lines.join('\n'));
  assert.ok(browserLines.some((line) => line.includes('"POST /clicked HTTP/2.0" 200 ')), lines.join('\n'));
});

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
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'browser', 'package.json'));
const { chromium } = require('playwright-core');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through tests/deploy/run`);
  return value;
}
const baseUrl = required('BASE_URL');
const publicDir = required('PUBLIC_DIR');
const policy = required('CSP');

function firstElementText(file, tag) {
  const html = readFileSync(path.join(publicDir, file), 'utf8');
  const found = html.match(new RegExp(`<${tag}\\b[^>]*>([^<]*)</${tag}>`, 'i'));
  assert.ok(found, `${file} has no <${tag}>`);
  return found[1].replace(/\s+/g, ' ').trim();
}

let browser;
let page;
const trouble = [];

before(async () => {
  browser = await chromium.launch({
    executablePath: required('CHROMIUM'),
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-proxy-server',
      `--ignore-certificate-errors-spki-list=${required('SPKI_HASH')}`,
    ],
  });
  const context = await browser.newContext();
  context.setDefaultTimeout(15_000);
  page = await context.newPage();
  // CSP violations and blocked loads show as console errors.
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') trouble.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => trouble.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => trouble.push(`failed: ${request.url()}: ${request.failure()?.errorText}`));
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
  assert.equal(await page.title(), firstElementText('index.html', 'title'));
  const button = page.locator('form[method="post"][action="/clicked"] button');
  assert.equal(await button.count(), 1);
  // The inline style applied: a policy that refused it would leave the
  // browser's default grey button.
  assert.equal(await button.evaluate((node) => getComputedStyle(node).backgroundColor), 'rgb(42, 109, 244)');
  await page.screenshot({ path: path.join(required('SCREENSHOT_DIR'), 'deploy-home.png') });
  assert.deepEqual(trouble, []);
});

test('pressing the button lands on the clicked page', async () => {
  const answered = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/clicked');
  await page.locator('form[action="/clicked"] button').click();
  const response = await answered;
  assert.equal(response.status(), 200);
  await page.waitForURL(new URL('/clicked', baseUrl).href);
  await checkAnswer(response, 'h2');
  assert.equal(await page.title(), firstElementText('clicked.html', 'title'));
  const heading = page.getByRole('heading', { level: 1 });
  assert.equal((await heading.innerText()).replace(/\s+/g, ' ').trim(), firstElementText('clicked.html', 'h1'));
  assert.equal(await page.locator('a[href="/"]').evaluate((node) => getComputedStyle(node).color), 'rgb(42, 109, 244)');
  await page.screenshot({ path: path.join(required('SCREENSHOT_DIR'), 'deploy-clicked.png') });
  assert.deepEqual(trouble, []);
});

test('nginx logged both over HTTP/2', async () => {
  const lines = readFileSync(required('ACCESS_LOG'), 'utf8').split('\n');
  const browserLines = lines.filter((line) => / HTTP\/2\.0 upstream=/.test(line) && /"(GET \/|POST \/clicked) HTTP\/2\.0" 200 /.test(line));
  assert.ok(browserLines.some((line) => line.includes('"GET / HTTP/2.0" 200 ')), lines.join('\n'));
  assert.ok(browserLines.some((line) => line.includes('"POST /clicked HTTP/2.0" 200 ')), lines.join('\n'));
});

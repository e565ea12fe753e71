// The Chromium steps both browser suites take: Chromium started headless with
// nothing of its own on the network, a page with a short default timeout,
// what a page reports as breakage, the press of the start page's button, and
// the site's texts as the pages on disk have them. Used by
// tests/browser/site.test.mjs (the server alone) and
// tests/deploy/browser.test.mjs (the server behind nginx). playwright-core is
// the one tests/browser installs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

// A variable the suite's run script sets; `runner` names that script.
export function required(name, runner) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through ${runner}`);
  return value;
}

export const squeeze = (text) => text.replace(/\s+/g, ' ').trim();

// What the pages on disk say, so that the checks follow the site's own text.
export function firstElementText(publicDir, file, tag) {
  const html = readFileSync(path.join(publicDir, file), 'utf8');
  const found = html.match(new RegExp(`<${tag}\\b[^>]*>([^<]*)</${tag}>`, 'i'));
  assert.ok(found, `${file} has no <${tag}>`);
  return squeeze(found[1]);
}

// No QUIC, proxy, sync or updates: every request the browser makes is one
// the page asked for, to the site under test.
export function launch(executablePath, extraArgs = []) {
  return chromium.launch({
    executablePath,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-proxy-server',
      ...extraArgs,
    ],
  });
}

export async function openPage(browser, contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  context.setDefaultTimeout(15_000);
  return { context, page: await context.newPage() };
}

// Everything a page reports that a person would see as breakage, collected
// into the array returned. `warnings` adds console warnings (a refused
// Content-Security-Policy shows as one in some builds); `statuses` adds
// answers of 400 and above.
export function watchForTrouble(page, { warnings = false, statuses = false } = {}) {
  const trouble = [];
  page.on('console', (message) => {
    if (message.type() === 'error' || (warnings && message.type() === 'warning'))
      trouble.push(`console ${message.type()}: ${message.text()}`);
  });
  page.on('pageerror', (error) => trouble.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) =>
    trouble.push(`failed: ${request.method()} ${request.url()}: ${request.failure()?.errorText}`));
  if (statuses) {
    page.on('response', (response) => {
      if (response.status() >= 400)
        trouble.push(`${response.status()}: ${response.request().method()} ${response.url()}`);
    });
  }
  return trouble;
}

// The start page's one control: a button in a form that posts to /clicked.
export const startButton = (page) => page.locator('form[method="post"][action="/clicked"] button');

// Presses the button on the start page and waits for the POST's answer and
// for the browser to show /clicked. Returns the POST's response.
export async function pressButton(page, baseUrl) {
  const answered = page.waitForResponse(
    (response) => response.request().method() === 'POST' && new URL(response.url()).pathname === '/clicked');
  await page.locator('form[action="/clicked"] button').click();
  const response = await answered;
  await page.waitForURL(new URL('/clicked', baseUrl).href);
  return response;
}

export const heading = (page) => page.getByRole('heading', { level: 1 });

// Walks the site in a real Chromium, once with JavaScript and once without:
// the start page, a press of its button, the page the POST answers with, the
// start page through links that carry a query, and afterwards the server's
// own log of those requests.
//
// Set by tests/browser/run: CHROMIUM, BASE_URL, PUBLIC_DIR, SCREENSHOT_DIR,
// SERVER_STDOUT, SERVER_STDERR.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  firstElementText, heading, launch, openPage, pressButton, required, squeeze, startButton, watchForTrouble,
} from './chromium.mjs';

const env = (name) => required(name, 'tests/browser/run');
const baseUrl = process.env.BASE_URL ?? 'http://127.0.0.1:3000/';
const publicDir = env('PUBLIC_DIR');
const screenshotDir = env('SCREENSHOT_DIR');
const serverStdout = env('SERVER_STDOUT');
const serverStderr = env('SERVER_STDERR');

const homeTitle = firstElementText(publicDir, 'index.html', 'title');
const clickedTitle = firstElementText(publicDir, 'clicked.html', 'title');
const clickedHeading = firstElementText(publicDir, 'clicked.html', 'h1');

// Links as they are shared: the query takes no part in finding the page.
const queries = ['?utm_source=x', '?'];

const modes = [
  { name: 'with JavaScript', javaScriptEnabled: true, suffix: '' },
  { name: 'without JavaScript', javaScriptEnabled: false, suffix: '-nojs' },
];

let browser;

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(screenshotDir, name), fullPage: true });
}

describe('the site in Chromium', { timeout: 120_000 }, () => {
  before(async () => {
    // No picture from an earlier run may stand in for one this run failed to take.
    for (const mode of modes)
      for (const name of ['home', 'clicked']) rmSync(path.join(screenshotDir, `${name}${mode.suffix}.png`), { force: true });
    browser = await launch(env('CHROMIUM'));
  });

  after(async () => {
    await browser?.close();
  });

  for (const mode of modes) {
    describe(mode.name, () => {
      let context;
      let page;
      let trouble; // emptied at the start of each test, so each reports its own

      before(async () => {
        ({ context, page } = await openPage(browser, { javaScriptEnabled: mode.javaScriptEnabled }));
        trouble = watchForTrouble(page, { statuses: true });
      });

      after(async () => {
        await context?.close();
      });

      test('the start page renders as HTML with its button', async () => {
        trouble.length = 0;
        const response = await page.goto(baseUrl);
        assert.equal(response.status(), 200, 'GET / was not answered 200');
        // Typed, not sniffed: Chromium would render untyped HTML as well.
        assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
        // A page taken for plain text would have no title and no button.
        assert.equal(await page.title(), homeTitle);
        const button = startButton(page);
        assert.equal(await button.count(), 1, 'no one button in a form that posts to /clicked');
        assert.ok(await button.isVisible(), 'the button is not visible');
        await screenshot(page, `home${mode.suffix}.png`);
        assert.deepEqual(trouble, []);
      });

      test('pressing the button posts and shows the clicked page', async () => {
        trouble.length = 0;
        const response = await pressButton(page, baseUrl);
        assert.equal(response.status(), 200, 'POST /clicked was not answered 200');
        assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
        assert.equal(await page.title(), clickedTitle);
        const title = heading(page);
        assert.equal(squeeze(await title.innerText()), clickedHeading);
        assert.ok(await title.isVisible(), 'the heading is not visible');
        const back = page.locator('a[href="/"]');
        assert.equal(await back.count(), 1, 'no one link back to /');
        assert.ok(await back.isVisible(), 'the link back is not visible');
        await screenshot(page, `clicked${mode.suffix}.png`);
        assert.deepEqual(trouble, []);
      });

      test('a link with a query gets the start page', async () => {
        for (const query of queries) {
          trouble.length = 0;
          const response = await page.goto(baseUrl + query);
          assert.equal(response.status(), 200, `GET /${query} was not answered 200`);
          assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
          assert.equal(await page.title(), homeTitle);
          assert.equal(await startButton(page).count(), 1, `no button on /${query}`);
          assert.deepEqual(trouble, []);
        }
      });
    });
  }
});

// Runs after the suite above, whose last hook has closed the browser.
test('the server logged each answer once and wrote nothing on stderr', async () => {
  const perMode = ['GET / -> 200 OK', 'POST /clicked -> 200 OK', ...queries.map((q) => `GET /${q} -> 200 OK`)];
  const expected = modes.flatMap(() => perMode).sort();
  // A child writes its line after its answer, which can come a moment after the
  // browser has gone: wait for the lines, a bounded number of times.
  let lines = [];
  for (let attempt = 0; attempt < 100; attempt++) {
    lines = readFileSync(serverStdout, 'utf8').split('\n').filter((line) => line !== '');
    if (lines.length >= expected.length) break;
    await sleep(100);
  }
  assert.deepEqual([...lines].sort(), expected);
  assert.equal(readFileSync(serverStderr, 'utf8'), '');
});

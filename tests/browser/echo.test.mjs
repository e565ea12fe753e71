// A real Chromium posts a form with a 100 KB field to the embedding example's
// /echo (examples/hello), which answers with the request's body: once as
// application/x-www-form-urlencoded and once as multipart/form-data. A browser
// sends such a body in many segments after the head, so the answer shows
// whether the server read all of it: the body that comes back must be the
// bytes the browser sent, byte for byte, with the field whole in it.
//
// Set by tests/browser/run: CHROMIUM, ECHO_URL, SERVER_STDOUT, SERVER_STDERR.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { launch, openPage, required, watchForTrouble } from './chromium.mjs';

const env = (name) => required(name, 'tests/browser/run');
const echoUrl = env('ECHO_URL');
const serverStdout = env('SERVER_STDOUT');
const serverStderr = env('SERVER_STDERR');

// 100 KB of text with what a form's encodings must escape: spaces, & and =,
// a percent sign, quotes and a letter outside ASCII.
const fieldSize = 100 * 1024;
const phrase = "forkserve & friends = 100% 'done' \"é\"; ";
const value = phrase.repeat(Math.ceil(fieldSize / phrase.length)).slice(0, fieldSize);

const encodings = ['application/x-www-form-urlencoded', 'multipart/form-data'];

let browser;

describe('a 100 KB form field posted to /echo in Chromium', { timeout: 120_000 }, () => {
  let context;
  let page;
  let trouble;

  before(async () => {
    browser = await launch(env('CHROMIUM'));
    ({ context, page } = await openPage(browser));
    trouble = watchForTrouble(page, { statuses: true });
  });

  // The icon Chromium asks the echo's origin for is a 404, which it reports
  // on the console; the post's own status is checked on its response.
  const troubleBesidesTheIcon = () =>
    trouble.filter((what) => what !== 'console error: Failed to load resource: the server responded with a status of 404 (Not Found)');

  after(async () => {
    await context?.close();
    await browser?.close();
  });

  for (const encoding of encodings) {
    test(`as ${encoding}, the body comes back whole`, async () => {
      trouble.length = 0;
      await page.setContent(`<form method="post" action="${echoUrl}" enctype="${encoding}">
        <textarea name="field"></textarea><button type="submit">Send</button></form>`);
      await page.locator('textarea').fill(value);
      const answered = page.waitForResponse(
        (response) => response.request().method() === 'POST' && new URL(response.url()).pathname === '/echo');
      await page.locator('button').click();
      const response = await answered;
      assert.equal(response.status(), 200, 'POST /echo was not answered 200');
      const sent = response.request().postDataBuffer();
      const echoed = await response.body();
      assert.ok(sent && sent.length > fieldSize, `the browser reports ${sent?.length} bytes sent`);
      assert.equal(echoed.length, sent.length, 'the echo is not as long as the body sent');
      assert.ok(echoed.equals(sent), 'the echo differs from the body sent');
      if (encoding === 'multipart/form-data') {
        assert.ok(echoed.includes(Buffer.from(`name="field"\r\n\r\n${value}\r\n`)), 'the field is not whole in the echo');
      } else {
        assert.equal(echoed.toString('latin1'), new URLSearchParams([['field', value]]).toString());
      }
      assert.deepEqual(troubleBesidesTheIcon(), []);
    });
  }
});

// Runs after the suite above, whose last hook has closed the browser.
// Chromium asks the echo's origin for its icon too, which the example has not.
test('the example logged each post once and wrote nothing on stderr', async () => {
  const expected = encodings.map(() => 'POST /echo -> 200 OK');
  const icon = 'GET /favicon.ico -> 404 Not Found';
  let lines = [];
  for (let attempt = 0; attempt < 100; attempt++) {
    lines = readFileSync(serverStdout, 'utf8').split('\n').filter((line) => line !== '' && line !== icon);
    if (lines.length >= expected.length) break;
    await sleep(100);
  }
  assert.deepEqual(lines, expected);
  assert.equal(readFileSync(serverStderr, 'utf8'), '');
});

// A real Chromium uses the paste store (examples/pastebin) as a person would:
// it opens the form, types a text with what a form's encoding must escape and
// a line break, submits it, follows the 303 to /pastes/ID and shows the text
// the store kept, byte for byte as the browser submitted it.
//
// Set by tests/browser/run: CHROMIUM, PASTEBIN_URL, SERVER_STDOUT, SERVER_STDERR.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { launch, openPage, required, watchForTrouble } from './chromium.mjs';

const env = (name) => required(name, 'tests/browser/run');
const baseUrl = env('PASTEBIN_URL');

// A textarea's line breaks are submitted as CR LF.
const typed = 'forkserve & friends = 100% "done" é\nsecond line <b>not bold</b>';
const submitted = typed.replace(/\n/g, '\r\n');

let browser;
let context;
let page;

before(async () => {
  browser = await launch(env('CHROMIUM'));
  ({ context, page } = await openPage(browser));
});

after(async () => {
  await context?.close();
  await browser?.close();
});

test('the form posts the text, the 303 is followed and the paste is shown', async () => {
  const trouble = watchForTrouble(page, { statuses: true });
  await page.goto(baseUrl);
  await page.locator('textarea[name="text"]').fill(typed);
  const posted = page.waitForResponse(
    (response) => response.request().method() === 'POST' && new URL(response.url()).pathname === '/pastes');
  const followed = page.waitForResponse(
    (response) => response.request().method() === 'GET' && new URL(response.url()).pathname.startsWith('/pastes/'));
  await page.getByRole('button', { name: 'Paste' }).click();
  const post = await posted;
  assert.equal(post.status(), 303);
  const location = post.headers()['location'];
  assert.match(location, /^\/pastes\/[0-9a-f]{16}$/);
  const shown = await followed;
  await page.waitForURL(new URL(location, baseUrl).href);
  assert.equal(shown.status(), 200);
  assert.equal(shown.headers()['content-type'], 'text/plain; charset=utf-8');
  assert.equal(shown.headers()['x-content-type-options'], 'nosniff');
  assert.equal(await shown.text(), submitted);
  // Shown as text, not rendered: the tags are there to read, nothing is bold.
  assert.equal(await page.locator('b').count(), 0);
  assert.ok((await page.locator('body').innerText()).includes('<b>not bold</b>'));
  // The store has no icon, which Chromium asks for and reports missing.
  const icon = [`404: GET ${new URL('/favicon.ico', baseUrl).href}`,
    'console error: Failed to load resource: the server responded with a status of 404 (Not Found)'];
  assert.deepEqual(trouble.filter((what) => !icon.includes(what)), []);
});

test('the store logged each request and wrote nothing on stderr', () => {
  const lines = readFileSync(env('SERVER_STDOUT'), 'utf8').split('\n')
    .filter((line) => line !== '' && !line.startsWith('GET /favicon.ico'));
  assert.deepEqual(lines.map((line) => line.replace(/[0-9a-f]{16}/, 'ID')),
    ['GET / -> 200 OK', 'POST /pastes -> 303 See Other', 'GET /pastes/ID -> 200 OK']);
  assert.equal(readFileSync(env('SERVER_STDERR'), 'utf8'), '');
});

// What the server's journal and its read-only token give the page: the
// activity view of recent releases, a read-only login without releasing
// controls, and the cheap look for changes (304 while nothing changed).
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {launchBrowser, LOOKS, logIn, openPage, screenshot, settled, startServer, statusText, Server,
  writeRegistry} from './support.mjs';

let browser;
let server;
const READ_ONLY = 'read-only-token-of-the-test-0123456789abcdef';

const CLIENTS = [
  {id: 'c1', name: 'Gamma', shares: ['docs', 'media']},
  {id: 'c2', name: 'alpha', shares: ['backup']},
  {id: 'c3', name: 'Beta', shares: ['photos']},
];

before(async () => {
  writeRegistry(CLIENTS);
  server = new Server();
  writeFileSync(path.join(server.dir, 'read-only'), `${READ_ONLY}\n`, {mode: 0o600});
  server.args = ['--read-only-token-file', path.join(server.dir, 'read-only'),
    '--audit-log', path.join(server.dir, 'audit.log')];
  await server.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function ended(page, selector) {
  await page.click(selector);
  await page.click('#confirm-yes');
  await page.waitForFunction(() => ['ok', 'warn', 'error'].includes(document.querySelector('#status').dataset.tone));
  await settled(page);
}

async function openActivity(page) {
  await page.click('#activity-toggle');
  await page.waitForFunction(() => !document.querySelector('#activity-note').textContent.startsWith('Reading'));
}

test('the activity view tells when, by which credential, from where, what was asked and what was found', async () => {
  writeRegistry(CLIENTS);
  const page = await openPage(browser);
  await logIn(page, server);
  await ended(page, 'button[aria-label="Release shared folder docs of Gamma (c1)"]');
  await ended(page, 'button[aria-label="End pairing of alpha (c2)"]');
  // A program with the read-only token is refused.
  const refused = await fetch(`${server.url}webapi/entry.cgi`, {method: 'POST',
    headers: {Authorization: `Bearer ${READ_ONLY}`},
    body: new URLSearchParams({api: 'VORN.QEL.Server.Pair', version: '1', method: 'delete', id: '["c3"]'})});
  assert.equal(refused.status, 403);

  await openActivity(page);
  assert.equal(await page.getAttribute('#activity-toggle', 'aria-expanded'), 'true');
  const rows = await page.$$eval('#activity-rows tr', (trs) => trs.map((tr) =>
    [...tr.cells].map((td) => td.textContent)));
  assert.equal(rows.length, 3, JSON.stringify(rows));
  const [newest, middle, oldest] = rows;
  assert.match(newest[1], /^read-only token [0-9a-f]{16}$/);
  assert.match(newest[3], /End the pairing of Beta \(c3\)/, 'the name comes from the list');
  assert.match(newest[4], /Refused \(error 107\)/);
  assert.match(middle[1], /^session [0-9a-f]{8}$/);
  assert.equal(middle[2], '127.0.0.1');
  assert.match(middle[3], /End the pairing of alpha \(c2\)/);
  assert.match(middle[4], /Gone: alpha \(c2\)\./);
  assert.match(oldest[3], /Release the shared folder docs of Gamma \(c1\)/);
  assert.match(oldest[4], /Released: docs of Gamma \(c1\)\./);
  const text = await page.textContent('#activity');
  for (const secret of [server.token, READ_ONLY]) assert.ok(!text.includes(secret), 'no secret is shown');
  // The releases apart from the refusals, and the refusals alone.
  for (const [show, count, pattern] of [['ran', 2, /^(Released|Gone)/], ['refused', 1, /^Refused \(error 107\) before it ran/]]) {
    await page.selectOption('#activity-show', show);
    await page.waitForFunction((n) => document.querySelectorAll('#activity-rows tr').length === n &&
      !document.querySelector('#activity-note').textContent.startsWith('Reading'), count);
    const found = await page.$$eval('#activity-rows tr', (trs) => trs.map((tr) => tr.cells[4].textContent));
    assert.equal(found.length, count, `${show}: ${JSON.stringify(found)}`);
    for (const f of found) assert.match(f, pattern, show);
  }
  await page.selectOption('#activity-show', '');
  for (const look of LOOKS) {
    const other = await openPage(browser, look);
    await logIn(other, server);
    await openActivity(other);
    // A fresh tab has never listed alpha (c2), gone before it loaded: the
    // journal names it, and the owner of the released folder.
    const cells = await other.$$eval('#activity-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) =>
      ({text: td.textContent, label: getComputedStyle(td, '::before').content, shown: td.offsetParent !== null}))));
    assert.match(cells[1][3].text, /End the pairing of alpha \(c2\)/, look.look);
    assert.match(cells[1][4].text, /Gone: alpha \(c2\)\./, look.look);
    assert.match(cells[2][3].text, /docs of Gamma \(c1\)/, look.look);
    // Where the heading row is not shown (a phone), each cell says what it is.
    const headings = await other.isVisible('#activity-table thead th');
    for (const row of cells) {
      assert.deepEqual(row.map((c) => c.label), headings ? ['none', 'none', 'none', 'none', 'none'] :
        ['"When"', '"Credential"', '"From"', '"Asked"', '"Found"'], look.look);
    }
    await screenshot(other, `activity-${look.look}`);
    await other.context().close();
  }
  await page.click('#activity-close');
  assert.equal(await page.isVisible('#activity'), false);
  assert.deepEqual(page.errors.filter((e) => !/403/.test(e)), []);
  await page.context().close();
});

test('without a journal the activity view says how to start one', async () => {
  const plain = await startServer();
  try {
    const page = await openPage(browser);
    await logIn(page, plain);
    await openActivity(page);
    assert.match(await page.textContent('#activity-note'), /started without --audit-log FILE/);
    assert.equal(await page.isVisible('#activity-table'), false);
    await page.context().close();
  } finally {
    await plain.stop();
  }
});

test('a read-only login lists and exports without releasing controls, and says why', async () => {
  writeRegistry(CLIENTS);
  for (const [i, look] of LOOKS.entries()) {
    const page = await openPage(browser, look);
    // By the form and by the login address: both say what the login may do.
    if (i % 2 === 0) {
      await page.goto(server.url);
      await page.waitForSelector('body[data-state="login"]');
      await page.fill('#token', READ_ONLY);
      await page.click('#login-submit');
    } else {
      await page.goto(`${server.url}?token=${READ_ONLY}`);
    }
    await page.waitForSelector('body[data-state="ready"]');
    assert.equal(await page.isVisible('#read-only'), true);
    assert.match(await page.textContent('#read-only'), /may only read/);
    const controls = await page.$$eval('#rows button.end, #rows button.release, #rows input.select, #select-page',
      (els) => els.filter((e) => e.getClientRects().length > 0).length);
    assert.equal(controls, 0, `${look.look}: no control that ends a pairing`);
    assert.equal(await page.isVisible('#end-selected'), false);
    assert.equal(await page.$$eval('#rows tr', (r) => r.length), 3);
    assert.equal(await page.isDisabled('#export-csv'), false);
    await screenshot(page, `read-only-${look.look}`);
    // Another token is one click away.
    await page.click('#login-other');
    await page.fill('#token', server.token);
    await page.click('#login-submit');
    await page.waitForSelector('#rows button.end');
    assert.equal(await page.isVisible('#read-only'), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('a look for changes costs a 304 while the list is unchanged', async () => {
  writeRegistry(CLIENTS);
  // A registry changed within the last 2 s gets no tag: wait until a list is tagged.
  for (const giveUp = Date.now() + 10000; Date.now() < giveUp;) {
    const listed = await fetch(`${server.url}webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list`,
      {headers: {Authorization: `Bearer ${server.token}`}});
    await listed.arrayBuffer();
    if (listed.headers.get('etag')) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const page = await openPage(browser);
  const answers = [];
  page.on('response', (r) => {
    if (r.url().includes('/webapi/entry.cgi')) answers.push(`${r.request().method()} ${r.status()}`);
  });
  await logIn(page, server);
  const lookAgain = async () => {
    const n = await page.evaluate(() => {
      document.dispatchEvent(new Event('visibilitychange'));
      return performance.getEntriesByName('changes-looked').length;
    });
    await page.waitForFunction((k) => performance.getEntriesByName('changes-looked').length > k, n);
  };
  await lookAgain();
  await lookAgain();
  assert.deepEqual(answers, ['POST 200', 'GET 304', 'GET 304']);
  assert.equal(await page.isVisible('#changed'), false);
  assert.match(await statusText(page), /3 paired clients/);
  await page.context().close();
});

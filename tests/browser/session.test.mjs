// Failures in words, with the next step: a session that ended, a login link
// with a wrong token, a server that cannot be reached, a registry that
// cannot be read.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {realpathSync} from 'node:fs';
import {hostname} from 'node:os';

import {column, launchBrowser, LOOKS, logIn, openPage, outsideAddress, screenshot, scrollsSideways, settled,
  startServer, statusText, writeRegistry} from './support.mjs';

let browser;

before(async () => {
  writeRegistry([{id: 'c1', name: 'Gamma', shares: ['docs']}, {id: 'c2', name: 'alpha', shares: ['backup']}]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function reloadList(page) {
  await page.click('#reload');
  await page.waitForFunction(() => document.body.dataset.state !== 'loading');
}

test('a session that ended after a server restart leads to the login, and the login back to the list', async () => {
  const server = await startServer();
  try {
    const page = await openPage(browser);
    await logIn(page, server);
    await server.restart();
    await reloadList(page);
    assert.equal(await page.isVisible('#login'), true);
    assert.equal(await page.isVisible('#clients'), false, 'no stale list');
    assert.equal(await page.textContent('#login-url'), `${server.url}?token=TOKEN`);
    assert.match(await statusText(page), /You are not logged in\./);
    assert.match(await page.textContent('#login-why'), /Your session has ended/);
    await screenshot(page, 'session-ended');

    await logIn(page, server);
    assert.equal(await page.isVisible('#login'), false);
    assert.deepEqual(await column(page, 'id'), ['c1', 'c2']);
    await page.context().close();
  } finally {
    await server.stop();
  }
});

test('the login form takes the token by POST and names the token file and the host of this server', async () => {
  const server = await startServer();
  try {
    for (const look of LOOKS) {
      const page = await openPage(browser, look);
      const addresses = [];
      const logins = [];
      page.on('request', (r) => {
        addresses.push(r.url());
        if (new URL(r.url()).pathname === '/login') logins.push({method: r.method(), body: r.postData()});
      });
      await page.goto(server.url);
      await page.waitForSelector('body[data-state="login"]');
      assert.equal(await page.textContent('#token-file'), realpathSync(server.tokenFile));
      assert.match(await page.title(), new RegExp(`^${hostname()} · Paired clients$`));
      assert.match(await page.textContent('h1'), new RegExp(`on ${hostname()}$`));
      assert.equal(await page.getAttribute('#token', 'type'), 'password');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'token');
      assert.equal(await scrollsSideways(page), false, look.look);

      await page.fill('#token', 'not-the-token');
      await page.press('#token', 'Enter');
      await page.waitForSelector('#login-error:not([hidden])');
      assert.match(await page.textContent('#login-error'), /not this server's token/);
      await screenshot(page, `login-refused-${look.look}`);

      await page.fill('#token', ` ${server.token}\n`);
      await page.click('#login-submit');
      await page.waitForSelector('body[data-state="ready"]');
      assert.deepEqual(await column(page, 'id'), ['c1', 'c2']);
      assert.equal(await page.inputValue('#token'), '', 'the field lets go of the token');
      assert.deepEqual(logins.map((l) => l.method), ['POST', 'POST']);
      assert.equal(logins[1].body, `token=${server.token}`);
      for (const address of [...addresses, page.url()]) assert.ok(!address.includes(server.token), address);
      // The session is the browser's now: a reload shows the list.
      await page.reload();
      await page.waitForSelector('body[data-state="ready"]');
      assert.deepEqual(page.errors.filter((e) => !/401/.test(e)), []);
      await page.context().close();
    }
  } finally {
    await server.stop();
  }
});

test('a login link with a wrong token says so and leaves no token in the address bar', async () => {
  const server = await startServer();
  try {
    const page = await openPage(browser);
    const answer = await page.goto(`${server.url}?token=not-the-token`);
    assert.equal(answer.status(), 401);
    await page.waitForSelector('#login:not([hidden])');
    assert.match(await page.textContent('#login-why'), /does not hold the server's token/);
    assert.equal(page.url(), server.url);
    await page.context().close();
  } finally {
    await server.stop();
  }
});

test('a server that cannot be reached is named as such, with the next step', async () => {
  const server = await startServer();
  const page = await openPage(browser);
  await logIn(page, server);
  await server.stop();
  await reloadList(page);
  const text = await statusText(page);
  assert.match(text, /The server cannot be reached/);
  assert.match(text, /Check that vorn-webapi serve is running/);
  assert.doesNotMatch(text, /TypeError|fetch/);
  await screenshot(page, 'unreachable');
  await page.context().close();
});

test('a registry that cannot be read is named as such, with the next step', async () => {
  const cases = [
    {fail: 'FileEnumSection', code: 705, text: /its sections cannot be listed/},
    {fail: 'FileGetSection', code: 709, text: /one of its sections cannot be read/},
  ];
  for (const c of cases) {
    const server = await startServer({env: {QUOR_FAIL: c.fail}});
    try {
      assert.equal((await server.call('list')).error.code, c.code);
      const page = await openPage(browser);
      await page.goto(server.loginUrl);
      await page.waitForSelector('body[data-state="error"]');
      await settled(page);
      const text = await statusText(page);
      assert.match(text, new RegExp(`The list of paired clients could not be read \\(error ${c.code}\\)\\.`));
      assert.match(text, /The registry cannot be read/);
      assert.match(text, c.text);
      assert.match(text, /qel-registry check/);
      if (c.code === 705) await screenshot(page, 'registry-unreadable');
      await page.context().close();
    } finally {
      await server.stop();
    }
  }
});

test('on an address that is not loopback (no Sec-Fetch headers), the page\'s requests name their origin', async (t) => {
  const host = outsideAddress();
  if (!host) {
    t.skip('this machine has no address besides loopback');
    return;
  }
  const server = await startServer({host});
  try {
    const page = await openPage(browser);
    const seen = [];
    page.on('request', async (r) => {
      if (r.url().includes('/webapi/entry.cgi')) seen.push(r.allHeaders());
    });
    await logIn(page, server);
    assert.deepEqual(await column(page, 'id'), ['c1', 'c2']);
    const headers = await Promise.all(seen);
    assert.ok(headers.length > 0);
    for (const h of headers) {
      assert.equal(h['sec-fetch-site'], undefined, 'a page that is not secure gets no Sec-Fetch-Site');
      assert.equal(h.origin, `http://${host}:${server.port}`);
    }
    await page.context().close();
  } finally {
    await server.stop();
  }
});

test('Log out ends this browser\'s session only; the sessions panel lists logins and ends the others', async () => {
  const server = await startServer();
  try {
    for (const look of LOOKS) {
      const page = await openPage(browser, look);
      const other = await openPage(browser, look);
      await logIn(page, server);
      await logIn(other, server);
      assert.equal(await page.isVisible('#logout'), true, look.look);
      await page.click('#sessions-toggle');
      await page.waitForFunction(() => !document.querySelector('#sessions-note').textContent.startsWith('Reading'));
      const rows = await page.$$eval('#sessions-rows tr', (trs) => trs.map((tr) =>
        [...tr.cells].map((td) => td.textContent)));
      assert.equal(rows.length, 2, JSON.stringify(rows));
      const mine = rows.filter((r) => r[0].endsWith('(this browser)'));
      assert.equal(mine.length, 1, JSON.stringify(rows));
      for (const r of rows) {
        assert.match(r[0], /^[0-9a-f]{8}( \(this browser\))?$/);
        assert.equal(r[1], 'Full');
        assert.equal(r[4], '127.0.0.1');
      }
      assert.match(await page.textContent('#sessions-note'),
        /2 open sessions\. A session ends at Log out, after 8 hours unused, and 7 days after its login\./);
      assert.equal(await scrollsSideways(page), false, look.look);
      await screenshot(page, `sessions-${look.look}`);

      await page.click('#sessions-end-others');
      await page.waitForFunction(() => document.querySelectorAll('#sessions-rows tr').length === 1);
      assert.match(await statusText(page), /1 other session has ended\./);
      await reloadList(other);
      assert.equal(await other.isVisible('#login'), true, 'the other browser is logged out');
      assert.equal(await other.isVisible('#logout'), false);

      await page.click('#logout');
      await page.waitForSelector('#login:not([hidden])');
      assert.match(await page.textContent('#login-why'), /You have logged out/);
      assert.equal(await page.isVisible('#logout'), false);
      assert.equal(await page.isVisible('#sessions'), false);
      await screenshot(page, `logged-out-${look.look}`);
      // The cookie is gone and so is the session: a reload asks for the token.
      assert.deepEqual((await page.context().cookies()).map((c) => c.name), []);
      await page.reload();
      await page.waitForSelector('body[data-state="login"]');
      assert.deepEqual(page.errors.filter((e) => !/401/.test(e)), []);
      await page.context().close();
      await other.context().close();
    }
  } finally {
    await server.stop();
  }
});

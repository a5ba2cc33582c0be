// The API calls that each action of the page makes: one "list" of every
// client at the load and a reload, none to sort, page or search in it, and
// after a release only the release and the one question of what it did.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {column, launchBrowser, logIn, manyClients, openPage, screenshot, settled, startServer, statusText,
  writeRegistry} from './support.mjs';

let browser;
let server;

// 27 clients: two pages of 25; the first client has a second shared folder.
// The test changes the registry: each action runs on what the one before left.
const CLIENTS = manyClients(27);
CLIENTS[0].shares.push('extra');

before(async () => {
  writeRegistry(CLIENTS);
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Every call of the API that `page` makes, in order: its HTTP method and
// its decoded fields; a question for the outcome of a call as method
// "outcome", with the id it asks for.
function recordCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/webapi/outcome') {
      calls.push({http: r.method(), method: 'outcome', request_id: url.searchParams.get('request_id')});
    } else if (url.pathname === '/webapi/entry.cgi') {
      calls.push({http: r.method(), request_id: r.headers()['x-request-id'],
        ...Object.fromEntries(new URLSearchParams(r.postData() || ''))});
    }
  });
  return calls;
}

const draws = (page) => page.evaluate(() => performance.getEntriesByName('clients-drawn').length);

async function confirmed(page, selector) {
  await page.click(selector);
  await page.click('#confirm-yes');
}

// Types `query` into the search box and waits for the status that says `expect`.
async function search(page, query, expect) {
  await page.fill('#search', query);
  await page.waitForFunction((e) => document.querySelector('#status').textContent.includes(e), expect);
}

test('each action makes the calls it needs and no more', async () => {
  const page = await openPage(browser);
  const calls = recordCalls(page);
  const pageInfo = () => page.textContent('#page-info');
  // Opened without a session, the page asks for the login at once: no call
  // that would be refused, nothing red in the console.
  await page.goto(server.url);
  await page.waitForSelector('body[data-state="login"]');
  assert.match(await page.textContent('#login-why'), /Paste the access token/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'token');
  assert.deepEqual(calls, []);
  assert.deepEqual(page.errors, []);
  // Each action runs until the page has drawn the list again; its calls are
  // those made since the previous action ended, so a late stray call counts
  // against the action after it.
  const cases = [
    {action: 'load', run: () => logIn(page, server), calls: ['list'],
      check: async () => assert.match(await pageInfo(), /Page 1 of 2: clients 1 to 25 of 27/)},
    {action: 'sort by name', run: () => page.click('th.col-name button'), calls: [],
      check: async () => assert.equal(await page.getAttribute('th.col-name', 'aria-sort'), 'ascending')},
    {action: 'sort by identifier', run: () => page.click('th.col-id button'), calls: [],
      check: async () => assert.equal((await column(page, 'id'))[0], 'c00001')},
    {action: 'next page', run: () => page.click('#next'), calls: [],
      check: async () => assert.deepEqual(await column(page, 'id'), ['c00026', 'c00027'])},
    {action: 'previous page', run: () => page.click('#prev'), calls: [],
      check: async () => assert.match(await pageInfo(), /Page 1 of 2/)},
    {action: 'page size', run: () => page.selectOption('#page-size', '50'), calls: [],
      check: async () => assert.match(await pageInfo(), /Page 1 of 1: clients 1 to 27 of 27/)},
    {action: 'search', run: () => search(page, 'client 2', '9 clients match “client 2”'), calls: []},
    {action: 'another search', run: () => search(page, 'c0002', '8 clients match'), calls: [],
      check: async () => assert.equal((await column(page, 'id')).length, 8)},
    {action: 'search cleared', run: () => search(page, '', '27 paired clients'), calls: []},
    // Another program pairs a client: paging does not show it, a reload does.
    {action: 'page after a change', run: async () => {
      writeRegistry([...CLIENTS, {id: 'c00028', name: 'Client 28', shares: ['share28']}]);
      await page.selectOption('#page-size', '25');
    }, calls: [], check: async () => assert.match(await pageInfo(), /of 27$/)},
    {action: 'reload', run: () => page.click('#reload'), calls: ['list'],
      check: async () => assert.match(await pageInfo(), /of 28$/)},
    {action: 'release of one shared folder',
      run: () => confirmed(page, 'button[aria-label="Release shared folder extra of Client 1 (c00001)"]'),
      calls: ['delete', 'outcome'],
      check: async () => assert.match(await statusText(page), /Released the shared folder extra/)},
    {action: 'end of one client', run: () => confirmed(page, 'button[aria-label="End pairing of Client 2 (c00002)"]'),
      calls: ['delete', 'outcome'],
      check: async () => assert.match(await pageInfo(), /of 27$/)},
    {action: 'end of several clients', run: async () => {
      for (const n of [3, 4, 5, 6, 7, 8]) await page.check(`input[aria-label="Select Client ${n} (c0000${n})"]`);
      await confirmed(page, '#end-selected');
    }, calls: ['delete', 'outcome'],
    check: async () => assert.match(await statusText(page), /^Ended 6 of 6 pairings\.$/)},
    // The search reads what the releases left: no call, and no stale match.
    {action: 'search after a release', run: () => search(page, 'c0000', '2 clients match'), calls: [],
      check: async () => assert.deepEqual(await column(page, 'id'), ['c00001', 'c00009'])},
    {action: 'search cleared', run: () => search(page, '', '21 paired clients'), calls: []},
    {action: 'page size 10', run: () => page.selectOption('#page-size', '10'), calls: []},
    {action: 'page 2', run: () => page.click('#next'), calls: []},
    {action: 'page 3, the last', run: () => page.click('#next'), calls: [],
      check: async () => assert.deepEqual(await column(page, 'id'), ['c00028'])},
    // The page that was shown is gone: the one before it is drawn from the
    // same reload.
    {action: 'end of the last page\'s only client',
      run: () => confirmed(page, 'button[aria-label="End pairing of Client 28 (c00028)"]'),
      calls: ['delete', 'outcome'],
      check: async () => {
        assert.match(await pageInfo(), /Page 2 of 2: clients 11 to 20 of 20/);
        assert.equal(await page.isDisabled('#next'), true);
      }},
  ];
  let seen = 0;
  for (const c of cases) {
    const before = await draws(page);
    await c.run();
    await page.waitForFunction((n) => performance.getEntriesByName('clients-drawn').length > n, before);
    await settled(page);
    const made = calls.slice(seen);
    seen = calls.length;
    assert.deepEqual(made.map((m) => m.method), c.calls, `${c.action}: ${JSON.stringify(made)}`);
    if (c.check) await c.check();
  }
  // The change watch after the page's own releases: its list already holds
  // them, so the answer (new since the last read) offers nothing, and the
  // next look is answered "unchanged". (The server tags an answer once the
  // registry has not changed for 2 s.)
  await new Promise((resolve) => setTimeout(resolve, 2200));
  const statuses = [];
  page.on('response', (r) => {
    if (r.request().method() === 'GET' && r.url().includes('/webapi/entry.cgi')) statuses.push(r.status());
  });
  for (let look = 0; look < 2; ++look) {
    const n = await page.evaluate(() => {
      document.dispatchEvent(new Event('visibilitychange'));
      return performance.getEntriesByName('changes-looked').length;
    });
    await page.waitForFunction((k) => performance.getEntriesByName('changes-looked').length > k, n);
    assert.equal(await page.isVisible('#changed'), false, `look ${look}`);
  }
  assert.deepEqual(statuses, [200, 304]);
  calls.splice(seen);
  // Every call of the API is a POST to the page's own server; each "list"
  // reads the whole list with its shared folders, in the API's order; each
  // "delete" is named, and the question after it names the same call.
  const api = calls.filter((m) => m.method !== 'outcome');
  assert.deepEqual([...new Set(api.map((m) => m.http))], ['POST']);
  for (const list of calls.filter((m) => m.method === 'list')) {
    assert.equal(list.limit, '-1', JSON.stringify(list));
    assert.equal(list.additional, '["sync_shares"]');
    assert.equal(list.sort_by, '"id"');
  }
  calls.forEach((m, i) => {
    if (m.method !== 'delete') return;
    assert.match(m.request_id, /^[0-9a-f-]{36}$/);
    assert.deepEqual(calls[i + 1], {http: 'GET', method: 'outcome', request_id: m.request_id});
  });
  assert.deepEqual(page.errors, []);
  await screenshot(page, 'calls-last-page');
  await page.context().close();
});

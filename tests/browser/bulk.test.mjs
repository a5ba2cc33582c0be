// Ending many pairings at once, at 10^4 clients: a search's 1,500 ended in
// batches that fit the server's limits, with progress and a compact
// outcome; the number typed back above 100; Stop after the current batch;
// the outcome of a failing release (its list, its download, its retry) on a
// phone; and the server's 413 and 503 met as what they are.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

import {column, logIn, openPage, pairedInRegistry, screenshot, serveFile, settled, startServer, statusText,
  writeRegistry} from './support.mjs';

const TOTAL = 10000;
const RETIRED = 1500;
const MAX_BODY = 64 * 1024;

// 10^4 clients; every TOTAL/RETIRED-th (about) is a retired laptop that a
// search for "retired" finds: exactly RETIRED of them.
function registry() {
  return Array.from({length: TOTAL}, (_, i) => {
    const id = `${(i * 2654435761 >>> 0).toString(16).padStart(8, '0')}${String(i).padStart(24, '0')}`;
    const retired = i * RETIRED % TOTAL < RETIRED;
    return {id, name: retired ? `Retired laptop ${i}` : `Workstation ${i}`, shares: [`Documents-${i}`]};
  });
}
const CLIENTS = registry();
const RETIRED_IDS = new Set(CLIENTS.filter((c) => c.name.startsWith('Retired')).map((c) => c.id));
assert.equal(RETIRED_IDS.size, RETIRED);

// One server and one browser for every test here.
const shared = serveFile(CLIENTS);

// What `page` asks its server, as it goes: {method, status, bytes, ids} of
// each call of the API ("outcome" for the question of what a call did).
function recordCalls(page) {
  const calls = [];
  page.on('response', (r) => {
    const request = r.request();
    const url = new URL(request.url());
    if (url.pathname === '/webapi/outcome') {
      calls.push({method: 'outcome', status: r.status()});
    } else if (url.pathname === '/webapi/entry.cgi') {
      const body = request.postData() || '';
      const fields = new URLSearchParams(body);
      calls.push({method: fields.get('method'), status: r.status(), bytes: Buffer.byteLength(body),
        ids: fields.get('id') ? JSON.parse(fields.get('id')).length : 0});
    }
  });
  return calls;
}

// Selects every client that `query` finds: one box, then the offer to take
// all that match.
async function selectMatches(page, query, expect) {
  await page.fill('#search', query);
  await page.waitForFunction((e) => document.querySelector('#status').textContent.includes(e), expect);
  await settled(page);
  await page.check('#rows tr:first-child input.select');
  await page.click('#select-matching');
}

// Confirms the release of `n` clients by typing their number.
async function confirmTyped(page, n) {
  await page.waitForSelector('#confirm[open]');
  // Every count in the dialog is written with its grouping marks.
  const texts = await page.$$eval('#confirm-title, #confirm-count-label, #confirm-yes, #confirm-more',
    (els) => els.map((e) => e.textContent));
  for (const text of texts) assert.doesNotMatch(text, /\d{4}/, text);
  assert.match(texts.join(' '), new RegExp(`type their number, ${n.toLocaleString('en')}:`));
  await page.fill('#confirm-number', String(n));
  await page.click('#confirm-yes');
}

const outcomeShown = (page) => page.waitForFunction(() => !['busy', ''].includes(
  document.querySelector('#status').dataset.tone), null, {timeout: 240000});

// The outcome's height as a part of the viewport's.
const statusShare = (page) => page.$eval('#status', (s) => s.getBoundingClientRect().height / window.innerHeight);

test('ends the 1,500 clients a search finds, in batches, with progress and a compact outcome', async () => {
  writeRegistry(CLIENTS);
  const page = await openPage(shared.browser);
  const calls = recordCalls(page);
  await logIn(page, shared.server);
  // At 10^4, sorting, paging and searching ask the server nothing.
  await page.click('th.col-name button');
  await page.waitForFunction(() => document.querySelector('th.col-name').getAttribute('aria-sort') === 'ascending');
  await page.click('#next');
  await page.waitForFunction(() => document.querySelector('#page-info').textContent.startsWith('Page 2 '));
  await selectMatches(page, 'retired', '1,500 clients match');
  assert.deepEqual(calls.map((c) => c.method), ['list']);
  assert.equal(await page.textContent('#selected-count'), '1,500 selected (25 on this page)');

  const started = Date.now();
  await page.click('#end-selected');
  await confirmTyped(page, RETIRED);
  // Progress: the bar and "done of total" move while the batches go.
  await page.waitForFunction(() => {
    const bar = document.querySelector('#progress-bar');
    return !document.querySelector('#progress').hidden && bar.value > 0 && bar.value < bar.max &&
      /^[\d,]+ of 1,500 done, about \d+ (s|min) left\./.test(document.querySelector('#progress-text').textContent);
  }, null, {timeout: 120000});
  assert.equal(await page.isVisible('#stop'), true);
  await screenshot(page, 'bulk-progress', {fullPage: false});
  await outcomeShown(page);
  await settled(page);
  const took = Date.now() - started;

  assert.equal(await statusText(page), 'Ended 1,500 of 1,500 pairings.');
  assert.equal(await page.getAttribute('#status', 'data-tone'), 'ok');
  assert.ok(await statusShare(page) <= 0.25);
  assert.equal(await page.isVisible('#progress'), false);
  await screenshot(page, 'bulk-done', {fullPage: false});
  // The list as the release left it, with no list read again.
  assert.match(await statusText(page), /1,500/);
  assert.equal(await page.isVisible('#empty'), true, 'nothing matches the search any more');
  assert.equal(await page.textContent('#selected-count'), 'No client selected');

  // Every retired client released, every other one untouched: in the file.
  const paired = pairedInRegistry();
  assert.equal(paired.size, TOTAL - RETIRED);
  for (const c of CLIENTS) {
    if (RETIRED_IDS.has(c.id)) assert.equal(paired.has(c.id), false, c.id);
    else assert.deepEqual(paired.get(c.id), c.shares, c.id);
  }

  // Several requests, each within the body limit, none refused or cut, each
  // followed by the question of what it did.
  const deletes = calls.filter((c) => c.method === 'delete');
  assert.ok(deletes.length > 1, `${deletes.length} requests`);
  assert.equal(deletes.reduce((n, c) => n + c.ids, 0), RETIRED);
  for (const d of deletes) {
    assert.equal(d.status, 200, JSON.stringify(d));
    assert.ok(d.bytes <= MAX_BODY, JSON.stringify(d));
  }
  assert.deepEqual(calls.filter((c) => c.method === 'list').length, 1);
  assert.equal(calls.filter((c) => c.method === 'outcome').length, deletes.length);
  assert.deepEqual(page.errors, []);
  console.log(`# ${RETIRED} of ${TOTAL} ended in ${deletes.length} requests, ${took} ms from the click`);
  await page.context().close();
});

test('above 100 clients the number is typed back before anything is sent', async () => {
  const group = (word, n) => Array.from({length: n}, (_, i) => ({id: `${word}-${String(i).padStart(4, '0')}`,
    name: `${word} ${i}`, shares: [`${word}-share-${i}`]}));
  writeRegistry([...group('hundred', 100), ...group('more', 101)]);
  const page = await openPage(shared.browser);
  const calls = recordCalls(page);
  await logIn(page, shared.server);
  const cases = [
    {query: 'hundred', n: 100, typed: []},
    {query: 'more', n: 101, typed: [{text: '', ok: false}, {text: '100', ok: false}, {text: '1011', ok: false},
      {text: 'one hundred and one', ok: false}, {text: '-101', ok: false}, {text: ' 101 ', ok: true},
      {text: '101', ok: true}]},
  ];
  for (const c of cases) {
    await selectMatches(page, c.query, `${c.n} clients match`);
    assert.match(await page.textContent('#selected-count'), new RegExp(`^${c.n} selected`));
    await page.click('#end-selected');
    await page.waitForSelector('#confirm[open]');
    const asked = c.typed.length > 0;
    assert.equal(await page.isVisible('#confirm-number'), asked, c.query);
    if (!asked) {
      assert.equal(await page.isDisabled('#confirm-yes'), false);
    } else {
      assert.match(await page.textContent('#confirm-count'), new RegExp(`type their number, ${c.n}:`));
      assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-number');
      for (const t of c.typed) {
        await page.fill('#confirm-number', t.text);
        assert.equal(await page.isDisabled('#confirm-yes'), !t.ok, `${c.n}: "${t.text}"`);
        // Enter confirms only what the button would.
        if (!t.ok) {
          await page.press('#confirm-number', 'Enter');
          assert.equal(await page.isVisible('#confirm'), true, `${c.n}: Enter on "${t.text}"`);
        }
      }
      await screenshot(page, `confirm-typed-${c.n}`, {fullPage: false});
    }
    await page.click('#confirm-no');
    await page.waitForSelector('#confirm', {state: 'hidden'});
    await page.click('#clear-selection');
  }
  assert.deepEqual(calls.filter((c) => c.method === 'delete'), [], 'nothing was sent');
  await page.context().close();
});

test('Stop ends the release after the current batch; the rest stay selected', async () => {
  writeRegistry(CLIENTS);
  const page = await openPage(shared.browser);
  const calls = recordCalls(page);
  await logIn(page, shared.server);
  // The first batch is held at the server's door until Stop was clicked.
  let stopped;
  const clicked = new Promise((resolve) => {
    stopped = resolve;
  });
  await page.route('**/webapi/entry.cgi', async (route) => {
    if (new URLSearchParams(route.request().postData() || '').get('method') === 'delete') await clicked;
    return route.continue();
  });
  await selectMatches(page, 'retired', '1,500 clients match');
  await page.click('#end-selected');
  await confirmTyped(page, RETIRED);
  await page.waitForSelector('#stop:not([hidden])');
  await page.click('#stop');
  assert.equal(await page.textContent('#stop'), 'Stopping after this batch...');
  assert.equal(await page.isDisabled('#stop'), true);
  stopped();
  await outcomeShown(page);
  await settled(page);

  const deletes = calls.filter((c) => c.method === 'delete');
  assert.equal(deletes.length, 1, 'only the batch under way');
  const sent = deletes[0].ids;
  assert.ok(sent > 0 && sent < RETIRED);
  const text = await statusText(page);
  assert.match(text, new RegExp(`^Ended ${sent} of 1,500 pairings: 0 still paired, 0 failed\\.`));
  assert.match(text, new RegExp(`Stopped: ${(RETIRED - sent).toLocaleString('en')} not sent; they stay selected\\.`));
  assert.match(await page.textContent('#selected-count'), new RegExp(`^${(RETIRED - sent).toLocaleString('en')} selected`));
  assert.equal(pairedInRegistry().size, TOTAL - sent);
  assert.equal(await page.isDisabled('#end-selected'), false, 'the rest is one click away');
  await page.unroute('**/webapi/entry.cgi');
  await page.context().close();
});

test('a release the server could not do, on a phone: counts, the list behind a disclosure, its download and a retry',
  async () => {
    // The server answers success but cannot rewrite the registry.
    const failing = await startServer({env: {QUOR_FAIL: 'FileSetSectionValue'}});
    writeRegistry(CLIENTS.slice(0, 1000));
    try {
      const page = await openPage(shared.browser, {width: 390, height: 844});
      const calls = recordCalls(page);
      await logIn(page, failing);
      await selectMatches(page, 'retired', '150 clients match');
      for (const attempt of ['first', 'retry']) {
        if (attempt === 'first') await page.click('#end-selected');
        else await page.click('#status .retry-failed');
        await confirmTyped(page, 150);
        await outcomeShown(page);
        await settled(page);
        assert.match(await statusText(page), /^Ended 0 of 150 pairings: 150 still paired, 0 failed\./, attempt);
        assert.equal(await page.getAttribute('#status', 'data-tone'), 'error');
        assert.ok(await statusShare(page) <= 0.25, `closed: ${await statusShare(page)}`);
        await page.click('#status summary');
        const items = await page.$$eval('#status details li', (lis) => lis.map((li) => li.textContent));
        assert.equal(items.length, 150);
        assert.match(items[0], /^Retired laptop \d+ \([0-9a-f]+\) still has Documents-\d+$/);
        // Opened, it still takes at most a quarter of the screen: it scrolls.
        assert.ok(await statusShare(page) <= 0.25, `opened: ${await statusShare(page)}`);
        await screenshot(page, `bulk-failed-phone-${attempt}`, {fullPage: false});
      }
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#status .download-failed')]);
      assert.match(download.suggestedFilename(), /^not-released-.*\.txt$/);
      const ids = readFileSync(await download.path(), 'utf8').split('\n').filter(Boolean);
      assert.deepEqual(new Set(ids), new Set(CLIENTS.slice(0, 1000).filter((c) => RETIRED_IDS.has(c.id)).map((c) => c.id)));
      assert.equal(calls.filter((c) => c.method === 'delete').reduce((n, c) => n + c.ids, 0), 300);
      assert.equal(pairedInRegistry().size, 1000);
      await page.context().close();
    } finally {
      await failing.stop();
    }
  });

// The server's refusals met on the way: a body too large is sent again in
// smaller batches, a busy server asked again, and each told for what it is
// when it stays so.
test('413 and 503 from the server are met as what they are', async () => {
  const cases = [
    {name: 'a body too large, once', refuse: [413], released: 40, tone: 'ok', text: /^Ended 40 of 40 pairings\.$/},
    {name: 'busy, once', refuse: [503], released: 40, tone: 'ok', text: /^Ended 40 of 40 pairings\.$/},
    // The batch that met it failed; the rest was not sent.
    {name: 'busy for good', refuse: [503, 503, 503, 503], released: 0, tone: 'error',
      text: /^Ended 0 of 40 pairings: 0 still paired, (\d+) failed\.\s+Stopped after a failure: (\d+) not sent; they stay selected\.\s+A request failed \(error 100\): The server was too busy to take the request \(HTTP 503\)/,
      counts: (failed, notSent) => assert.equal(Number(failed) + Number(notSent), 40)},
  ];
  for (const c of cases) {
    writeRegistry(CLIENTS.slice(0, 40));
    const page = await openPage(shared.browser);
    await logIn(page, shared.server);
    const refusals = [...c.refuse];
    const sizes = [];
    await page.route('**/webapi/entry.cgi', (route) => {
      const fields = new URLSearchParams(route.request().postData() || '');
      if (fields.get('method') !== 'delete') return route.continue();
      sizes.push(JSON.parse(fields.get('id')).length);
      const status = refusals.shift();
      if (status === 413) return route.fulfill({status, contentType: 'text/plain', body: 'HTTP 413\n'});
      if (status === 503) {
        return route.fulfill({status, contentType: 'application/json', body: '{"success":false,"error":{"code":100}}'});
      }
      return route.continue();
    });
    await page.check('#rows tr:first-child input.select');
    await page.click('#select-matching');
    await page.click('#end-selected');
    await page.click('#confirm-yes');
    await outcomeShown(page);
    await settled(page);
    const text = await statusText(page);
    assert.match(text, c.text, c.name);
    c.counts?.(...c.text.exec(text).slice(1));
    assert.equal(await page.getAttribute('#status', 'data-tone'), c.tone, c.name);
    assert.equal(pairedInRegistry().size, 40 - c.released, c.name);
    if (c.refuse[0] === 413) assert.ok(sizes[1] < sizes[0], `${c.name}: smaller after the refusal: ${sizes}`);
    if (c.released === 40) assert.deepEqual(await column(page, 'id'), [], c.name);
    await page.unroute('**/webapi/entry.cgi');
    await page.context().close();
  }
});

// A slow call is put down to the registry lock only when its size does not
// explain it: one client slow for seconds, not twenty.
test('the registry lock is named only when a call is slow for its size', async () => {
  const cases = [
    {clients: 1, lock: true},
    {clients: 20, lock: false},
  ];
  for (const c of cases) {
    writeRegistry(CLIENTS.slice(0, c.clients));
    const page = await openPage(shared.browser);
    await logIn(page, shared.server);
    const statuses = [];
    await page.exposeFunction('sawStatus', (text) => statuses.push(text));
    await page.evaluate(() => new MutationObserver(() => window.sawStatus(document.querySelector('#status').innerText))
      .observe(document.querySelector('#status'), {childList: true, subtree: true, characterData: true}));
    await page.route('**/webapi/entry.cgi', async (route) => {
      if (new URLSearchParams(route.request().postData() || '').get('method') === 'delete') {
        await new Promise((resolve) => setTimeout(resolve, 4500));
      }
      return route.continue();
    });
    await page.check('#select-page');
    await page.click(c.clients === 1 ? '#rows button.end' : '#end-selected');
    await page.click('#confirm-yes');
    await outcomeShown(page);
    await settled(page);
    assert.equal(statuses.some((t) => t.includes('registry lock')), c.lock, `${c.clients}: ${statuses.join(' | ')}`);
    assert.equal(pairedInRegistry().size, 0);
    await page.unroute('**/webapi/entry.cgi');
    await page.context().close();
  }
});

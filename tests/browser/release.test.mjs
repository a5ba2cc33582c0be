// Ending pairings from the page: one shared folder, one client, several
// clients in one call; a release that the server could not do, reported in
// words; and the registry lock held by another program meanwhile.
import assert from 'node:assert/strict';
import {after, before, beforeEach, test} from 'node:test';

import {column, holdLock, launchBrowser, LOOKS, logIn, manyClients, openPage, screenshot, settled, shareColumn,
  startServer, statusText, writeRegistry} from './support.mjs';

let browser;
let server;

const CLIENTS = [
  {id: 'c1', name: 'Gamma', shares: ['docs', 'media']},
  {id: 'c2', name: 'alpha', shares: ['backup']},
  {id: 'c3', name: 'Beta', shares: ['photos']},
  {id: 'c4', name: 'Delta', shares: ['music', 'video']},
];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});
beforeEach(() => writeRegistry(CLIENTS, ['scratch']));

// The "delete" requests that `page` sends, as their decoded fields.
function recordDeletes(page) {
  const deletes = [];
  page.on('request', (r) => {
    const fields = new URLSearchParams(r.postData() || '');
    if (fields.get('method') === 'delete') {
      deletes.push({id: JSON.parse(fields.get('id')), id_type: JSON.parse(fields.get('id_type'))});
    }
  });
  return deletes;
}

async function dialogText(page) {
  await page.waitForSelector('#confirm[open]');
  return page.$eval('#confirm', (d) => d.innerText);
}

// Shared folders of the registry's clients, as the API's "get" sees them.
async function sharesOnServer(srv, ids) {
  const answer = await srv.call('get', {id: ids, additional: ['sync_shares']});
  return Object.fromEntries(answer.data.clients.map((c) => [c.id, c.additional.sync_shares]));
}

test('releases one shared folder after asking, and says what is left', async () => {
  const page = await openPage(browser);
  const deletes = recordDeletes(page);
  await logIn(page, server);
  await page.click('button[aria-label="Release shared folder docs of Gamma (c1)"]');
  const asked = await dialogText(page);
  assert.match(asked, /Release the shared folder docs of Gamma \(c1\)\?/);
  assert.match(asked, /Its other shared folders stay paired: media/);
  await screenshot(page, 'confirm-share');
  // Declining changes nothing, by button or by Escape.
  for (const decline of [() => page.click('#confirm-no'), () => page.keyboard.press('Escape')]) {
    if (!(await page.isVisible('#confirm'))) {
      await page.click('button[aria-label="Release shared folder docs of Gamma (c1)"]');
      await page.waitForSelector('#confirm[open]');
    }
    await decline();
    await page.waitForSelector('#confirm', {state: 'hidden'});
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
      'Release shared folder docs of Gamma (c1)', 'the focus goes back to the button');
  }
  assert.deepEqual(deletes, []);

  await page.click('button[aria-label="Release shared folder docs of Gamma (c1)"]');
  await page.click('#confirm-yes');
  await page.waitForFunction(() => document.querySelector('#status').dataset.tone === 'ok');
  await settled(page);
  assert.deepEqual(deletes, [{id: ['docs'], id_type: 'sync_share'}]);
  assert.match(await statusText(page), /Released the shared folder docs of Gamma \(c1\)\.\s+Gamma \(c1\) still synchronises media\./);
  assert.deepEqual((await shareColumn(page))[0], ['media']);
  assert.deepEqual(await sharesOnServer(server, ['c1']), {c1: ['media']});
  // The focus stays on the row.
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
    'Release shared folder media of Gamma (c1)');
  await screenshot(page, 'released-share');
  await page.context().close();
});

test('ends one client by keyboard, keeping the focus on its neighbour and the scroll position', async (t) => {
  writeRegistry(manyClients(60));
  const page = await openPage(browser, {width: 1000, height: 600});
  const deletes = recordDeletes(page);
  await logIn(page, server);
  await page.selectOption('#page-size', '50');
  await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 50);
  await page.focus('button[aria-label="End pairing of Client 30 (c00030)"]');
  await page.evaluate(() => document.activeElement.scrollIntoView({block: 'center'}));
  const scrollBefore = await page.evaluate(() => window.scrollY);
  assert.ok(scrollBefore > 200, `the page is scrolled (${scrollBefore})`);
  const rowTop = (id) => page.$eval(`tr[data-id="${id}"]`, (tr) => tr.getBoundingClientRect().top);
  const topBefore = await rowTop('c00030');

  await page.keyboard.press('Enter');
  const asked = await dialogText(page);
  assert.match(asked, /End the pairing of Client 30 \(c00030\)\?/);
  assert.match(asked, /These shared folders are released: share30/);
  // The dialog starts on Cancel; Shift+Tab reaches the button that ends.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-no');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#status').dataset.tone === 'ok');
  await settled(page);

  assert.deepEqual(deletes, [{id: ['c00030'], id_type: ''}]);
  assert.match(await statusText(page), /Ended the pairing of Client 30 \(c00030\)\./);
  const ids = await column(page, 'id');
  assert.equal(ids.includes('c00030'), false);
  assert.equal(ids[29], 'c00031');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
    'End pairing of Client 31 (c00031)');
  // The view does not jump: the neighbour stands where the ended row stood.
  const topAfter = await rowTop('c00031');
  assert.ok(Math.abs(topAfter - topBefore) < 2, `row top ${topBefore} -> ${topAfter}`);
  assert.ok(Math.abs((await page.evaluate(() => window.scrollY)) - scrollBefore) < 40);
  assert.deepEqual(await sharesOnServer(server, ['c00030', 'c00031']), {c00031: ['share31']});
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('ends several selected clients in one call', async () => {
  const page = await openPage(browser);
  const deletes = recordDeletes(page);
  await logIn(page, server);
  for (const label of ['Select Gamma (c1)', 'Select Beta (c3)', 'Select Delta (c4)']) {
    await page.check(`input[aria-label="${label}"]`);
  }
  assert.equal(await page.textContent('#end-selected'), 'End pairing of 3 selected clients');
  await page.click('#end-selected');
  const asked = await dialogText(page);
  assert.match(asked, /End the pairings of 3 clients\?/);
  for (const line of ['Gamma (c1): docs and media', 'Beta (c3): photos', 'Delta (c4): music and video']) {
    assert.ok(asked.includes(line), `${line} in ${asked}`);
  }
  await screenshot(page, 'confirm-several');
  await page.click('#confirm-yes');
  await page.waitForFunction(() => document.querySelector('#status').dataset.tone === 'ok');
  await settled(page);
  assert.deepEqual(deletes, [{id: ['c1', 'c3', 'c4'], id_type: ''}]);
  assert.match(await statusText(page), /Ended the pairing of Gamma \(c1\), Beta \(c3\) and Delta \(c4\)\./);
  assert.deepEqual(await column(page, 'id'), ['c2']);
  assert.equal(await page.textContent('#end-selected'), 'End pairing of selected clients');
  assert.equal(await page.isDisabled('#end-selected'), true);
  await page.context().close();
});

test('a release that the server could not do is reported in words', async () => {
  // The server answers success, but no share section can be rewritten.
  const failing = await startServer({env: {QUOR_FAIL: 'FileSetSectionValue'}});
  try {
    const cases = [
      {label: 'End pairing of Gamma (c1)', status: /Not released: Gamma \(c1\) still has docs and media\./},
      {label: 'Release shared folder photos of Beta (c3)', status: /The shared folder photos of Beta \(c3\) was not released\./},
    ];
    const page = await openPage(browser);
    await logIn(page, failing);
    for (const c of cases) {
      await page.click(`button[aria-label="${c.label}"]`);
      await page.click('#confirm-yes');
      await page.waitForFunction(() => ['warn', 'error'].includes(document.querySelector('#status').dataset.tone));
      await settled(page);
      const text = await statusText(page);
      assert.match(text, c.status);
      assert.match(text, /system log says why/);
      assert.doesNotMatch(text, /Ended|Released/);
    }
    await screenshot(page, 'release-failed');
    assert.deepEqual(await column(page, 'id'), ['c1', 'c2', 'c3', 'c4']);
    await page.context().close();
  } finally {
    await failing.stop();
  }
});

test('a release past the server\'s time limit goes on there; the page waits for its outcome and says so', async () => {
  const impatient = await startServer({args: ['--timeout', '3']});
  const release = await holdLock();
  let released = false;
  try {
    const page = await openPage(browser);
    const outcomes = [];
    page.on('request', (r) => {
      if (r.url().includes('/webapi/outcome')) outcomes.push(r.url());
    });
    await logIn(page, impatient);
    await page.click('button[aria-label="End pairing of alpha (c2)"]');
    await page.click('#confirm-yes');
    await page.waitForFunction(() => document.querySelector('#progress').textContent.includes('time limit passed'),
      null, {timeout: 30000});
    const text = await statusText(page);
    assert.match(text, /Still working on the pairing of alpha \(c2\)\./);
    assert.match(text, /the release goes on there, and the page waits for it/);
    assert.doesNotMatch(text, /Could not|Ended/);
    assert.equal(await page.isDisabled('button[aria-label="End pairing of alpha (c2)"]'), true);
    assert.deepEqual(await column(page, 'id'), ['c1', 'c2', 'c3', 'c4']);
    await release();
    released = true;
    await page.waitForFunction(() => document.querySelector('#status').dataset.tone === 'ok', null, {timeout: 30000});
    await settled(page);
    assert.match(await statusText(page), /Ended the pairing of alpha \(c2\)\./);
    assert.deepEqual(await column(page, 'id'), ['c1', 'c3', 'c4']);
    assert.deepEqual(await sharesOnServer(impatient, ['c2']), {});
    assert.ok(outcomes.length >= 2, `the outcome was asked for until the call ended: ${outcomes.length}`);
    await page.context().close();
  } finally {
    if (!released) await release();
    await impatient.stop();
  }
});

test('while another program holds the registry lock, the page shows progress and takes no second click', async () => {
  const page = await openPage(browser);
  const deletes = recordDeletes(page);
  await logIn(page, server);
  const release = await holdLock();
  let released = false;
  try {
    await page.click('button[aria-label="End pairing of alpha (c2)"]');
    await page.click('#confirm-yes');
    await page.waitForFunction(() => document.querySelector('#status').textContent.includes('Still working'),
      null, {timeout: 20000});
    assert.match(await statusText(page), /Still working on the pairing of alpha \(c2\)\.[\s\S]*registry lock/);
    assert.match(await page.textContent('#progress'), /Working for \d+ s/);
    // Every control that ends a pairing is off, the one clicked included.
    const enabled = await page.$$eval('#rows button, #rows input, #end-selected', (els) =>
      els.filter((e) => !e.disabled).map((e) => e.getAttribute('aria-label') || e.id));
    assert.deepEqual(enabled, []);
    await page.click('button[aria-label="End pairing of alpha (c2)"]', {force: true, timeout: 2000}).catch(() => {});
    assert.equal(await page.isVisible('#confirm'), false, 'no second confirmation');
    await screenshot(page, 'lock-held');
    assert.equal(deletes.length, 1);
    await release();
    released = true;
    await page.waitForFunction(() => document.querySelector('#status').dataset.tone === 'ok', null, {timeout: 40000});
    await settled(page);
    assert.match(await statusText(page), /Ended the pairing of alpha \(c2\)\./);
    assert.equal(await page.isVisible('#progress'), false);
    assert.deepEqual(deletes, [{id: ['c2'], id_type: ''}]);
    assert.deepEqual(await column(page, 'id'), ['c1', 'c3', 'c4']);
  } finally {
    if (!released) await release();
  }
  await page.context().close();
});

test('many at once: the count always shows, all matches across pages, and a failed release keeps the selection', async () => {
  // Every release fails: the server answers success but cannot rewrite the registry.
  const failing = await startServer({env: {QUOR_FAIL: 'FileSetSectionValue'}});
  writeRegistry(manyClients(40));
  try {
    for (const look of LOOKS) {
      const page = await openPage(browser, look);
      const deletes = recordDeletes(page);
      await logIn(page, failing);
      await page.selectOption('#page-size', '10');
      await page.fill('#search', 'client 1');
      await page.waitForFunction(() => document.querySelector('#status').textContent.includes('11 clients match'));
      await settled(page);
      assert.equal(await page.textContent('#selected-count'), 'No client selected');
      assert.equal(await page.isVisible('#select-matching'), false, 'offered once something is selected');
      await page.check('input[aria-label="Select Client 1 (c00001)"]');
      await page.click('#select-matching');
      assert.equal(await page.textContent('#selected-count'), '11 selected (10 on this page)');
      assert.equal(await page.isVisible('#select-matching'), false, 'every match is selected');
      await page.click('#next');
      await page.waitForFunction(() => document.querySelector('#page-info').textContent.startsWith('Page 2 '));
      assert.equal(await page.textContent('#selected-count'), '11 selected (1 on this page)');
      assert.equal(await page.textContent('#end-selected'), 'End pairing of 11 selected clients');
      await screenshot(page, `selection-${look.look}`, {fullPage: false});

      for (const attempt of [1, 2]) {
        await page.click('#end-selected');
        assert.match(await dialogText(page), /End the pairings of 11 clients\?/);
        await page.click('#confirm-yes');
        await page.waitForFunction(() => document.querySelector('#status').dataset.tone === 'error');
        await settled(page);
        // Counted, the names behind a disclosure.
        assert.match(await statusText(page), /^Ended 0 of 11 pairings: 11 still paired, 0 failed\./);
        await page.click('#status summary');
        assert.match(await page.textContent('#status details'), /Client 1 \(c00001\) still has share1/);
        assert.equal(await page.textContent('#selected-count'), '11 selected (1 on this page)', `after attempt ${attempt}`);
        assert.equal(await page.isDisabled('#end-selected'), false, 'the retry is one click away');
      }
      assert.equal(deletes.length, 2);
      assert.deepEqual(deletes[0], deletes[1]);
      assert.equal(deletes[0].id.length, 11);
      // Hidden by another search, the selection can be seen on its own, and
      // every client again after.
      assert.equal(await page.isVisible('#show-selected'), true);
      await page.fill('#search', 'client 2');
      await page.waitForFunction(() =>
        document.querySelector('#selected-count').textContent === '11 selected (none on this page)');
      await settled(page);
      assert.equal(await page.textContent('#show-selected'), 'Show the 11 selected');
      await screenshot(page, `selection-hidden-${look.look}`, {fullPage: false});
      await page.click('#show-selected');
      await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('The 11 selected'));
      await settled(page);
      assert.match(await statusText(page), /^The 11 selected clients alone, sorted by identifier, ascending\.$/);
      assert.equal(await page.inputValue('#search'), '', 'the search that hid them is left');
      assert.ok((await page.$eval('#status', (e) => e.getBoundingClientRect().width)) > 100, `${look.look}: it says so`);
      assert.equal(await page.textContent('#selected-count'), '11 selected (10 on this page)');
      assert.equal(await page.$$eval('#rows input.select:not(:checked)', (b) => b.length), 0, 'the selected alone');
      assert.equal(await page.textContent('#page-info'), 'Page 1 of 2: clients 1 to 10 of 11');
      await screenshot(page, `selection-alone-${look.look}`, {fullPage: false});
      await page.click('#show-selected');
      await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('40 paired clients'));
      assert.equal(await page.isVisible('#show-selected'), true, 'some selected are on other pages');
      assert.equal(deletes.length, 2, 'showing them asks the server nothing');
      await page.click('#clear-selection');
      assert.equal(await page.textContent('#selected-count'), 'No client selected');
      await page.context().close();
    }
  } finally {
    await failing.stop();
  }
});

test('a release that went through leaves the selection; the others stay selected', async () => {
  writeRegistry(manyClients(30));
  const page = await openPage(browser);
  await logIn(page, server);
  await page.check('input[aria-label="Select Client 1 (c00001)"]');
  await page.click('#select-matching');
  assert.equal(await page.textContent('#selected-count'), '30 selected (25 on this page)');
  // Scrolled to the end of the list, the count is still in view.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  const top = await page.$eval('#selected-count', (p) => p.getBoundingClientRect().top);
  assert.ok(top >= 0 && top < 200, `the count at ${top}`);
  // One of them is ended on its own row: it leaves the selection, the rest stay.
  await page.click('button[aria-label="End pairing of Client 2 (c00002)"]');
  await page.click('#confirm-yes');
  await page.waitForFunction(() => document.querySelector('#status').dataset.tone === 'ok');
  await settled(page);
  assert.equal(await page.textContent('#selected-count'), '29 selected (25 on this page)');
  await page.context().close();
});

// The question of what a release did is a follow-up: when the server keeps
// no outcome the page asks "get", and when that fails too, the failure is
// told after the outcome of the action, never instead.
test('a failed follow-up never replaces the outcome of the release', async () => {
  const cases = [
    {fail: ['outcome'], calls: ['delete', 'get'], outcome: /^Ended the pairing of Gamma \(c1\)\.$/, aside: null},
    {fail: ['outcome', 'get'], calls: ['delete', 'get'],
      outcome: /^The server accepted the request to end the pairing of Gamma \(c1\)\.$/,
      aside: /Checking what it released failed: The server cannot be reached/},
  ];
  for (const c of cases) {
    writeRegistry(CLIENTS, ['scratch']);
    const page = await openPage(browser);
    await logIn(page, server);
    const calls = [];
    await page.route('**/webapi/**', (route) => {
      const url = new URL(route.request().url());
      const method = url.pathname === '/webapi/outcome' ? 'outcome' :
        new URLSearchParams(route.request().postData() || '').get('method');
      if (method !== 'outcome') calls.push(method);
      if (c.fail.includes(method)) return route.abort();
      return route.continue();
    });
    await page.click('button[aria-label="End pairing of Gamma (c1)"]');
    await page.click('#confirm-yes');
    await page.waitForFunction(() => !['busy', ''].includes(document.querySelector('#status').dataset.tone));
    await settled(page);
    const lines = await page.$$eval('#status p', (ps) => ps.map((p) => p.textContent));
    assert.match(lines[0], c.outcome, c.fail.join());
    if (c.aside) assert.match(lines.slice(1).join(' '), c.aside, c.fail.join());
    else assert.equal(lines.length, 1, lines.join(' | '));
    assert.deepEqual(calls, c.calls, 'no list is read again');
    assert.equal(await page.isVisible('#login'), false);
    assert.deepEqual(await sharesOnServer(server, ['c1']), {}, 'the release itself went through');
    if (c.aside) await screenshot(page, 'check-failed');
    await page.unroute('**/webapi/**');
    await page.context().close();
  }
});

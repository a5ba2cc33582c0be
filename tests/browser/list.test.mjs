// The list: sorted both ways, paged with a page-size choice, searched, in
// light and dark, and at 390 px without sideways scrolling.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {column, launchBrowser, LOOKS, logIn, manyClients, openPage, screenshot, settled, shareColumn,
  startServer, statusText, writeRegistry} from './support.mjs';

let browser;
let server;

// Names that sort differently by identifier, by name, and with letter case
// ignored ("beta" between "Alpha" and "Gamma").
const CLIENTS = [
  {id: 'c1', name: 'Gamma', shares: ['docs', 'media']},
  {id: 'c2', name: 'alpha', shares: ['backup']},
  {id: 'c3', name: 'Beta', shares: ['photos']},
];

before(async () => {
  writeRegistry(CLIENTS, ['scratch']);
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('lists every paired client with its shared folders', async () => {
  const page = await openPage(browser);
  await logIn(page, server);
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
  assert.deepEqual(await column(page, 'id'), ['c1', 'c2', 'c3']);
  assert.deepEqual(await column(page, 'name'), ['Gamma', 'alpha', 'Beta']);
  assert.deepEqual(await shareColumn(page), [['docs', 'media'], ['backup'], ['photos']]);
  assert.match(await statusText(page), /3 paired clients/);
  assert.equal(await page.getAttribute('th.col-id', 'aria-sort'), 'ascending');
  // Buttons are named after their client; the actions column has a header.
  assert.equal(await page.getAttribute('#rows tr:first-child button.end', 'aria-label'), 'End pairing of Gamma (c1)');
  assert.equal(await page.getAttribute('#rows tr:first-child button.release', 'aria-label'),
    'Release shared folder docs of Gamma (c1)');
  assert.equal(await page.textContent('th.col-actions'), 'Actions');
  // Status changes are read out by a screen reader.
  assert.equal(await page.getAttribute('#status', 'role'), 'status');
  assert.equal(await page.getAttribute('#status', 'aria-live'), 'polite');
  assert.deepEqual(page.errors, []);
  await screenshot(page, 'list-light');
  await page.context().close();
});

// Names as people write them: accents sort with their letter, numbers by
// their value, letter case ignored; equal names by identifier. The
// identifiers are in the API's order (byte order), which differs.
const NAMED = [
  {id: 'n1', name: 'target 1007', shares: ['s1']},
  {id: 'n2', name: 'Zoë', shares: ['s2']},
  {id: 'n3', name: 'Émile', shares: ['s3']},
  {id: 'n4', name: 'target 107', shares: ['s4']},
  {id: 'n5', name: 'eva', shares: ['s5']},
  {id: 'n6', name: 'Edgar', shares: ['s6']},
  {id: 'n7', name: 'target 9', shares: ['s7']},
  {id: 'n8', name: 'Zoe', shares: ['s8']},
  {id: 'n9', name: 'alpha', shares: ['s9']},
];

test('sorts by a column on click, both ways, in the page and with no request', async (t) => {
  const registries = [
    {clients: CLIENTS, cases: [
      {click: 'name', ids: ['c2', 'c3', 'c1'], sort: 'ascending'},
      {click: 'name', ids: ['c1', 'c3', 'c2'], sort: 'descending'},
      {click: 'id', ids: ['c1', 'c2', 'c3'], sort: 'ascending'},
      {click: 'id', ids: ['c3', 'c2', 'c1'], sort: 'descending'},
    ]},
    {clients: NAMED, cases: [
      // alpha, Edgar, Émile, eva, target 9, target 107, target 1007, Zoë = Zoe (by identifier).
      {click: 'name', ids: ['n9', 'n6', 'n3', 'n5', 'n7', 'n4', 'n1', 'n2', 'n8'], sort: 'ascending'},
      {click: 'name', ids: ['n8', 'n2', 'n1', 'n4', 'n7', 'n5', 'n3', 'n6', 'n9'], sort: 'descending'},
      {click: 'id', ids: ['n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7', 'n8', 'n9'], sort: 'ascending'},
    ]},
  ];
  t.after(() => writeRegistry(CLIENTS, ['scratch']));
  for (const registry of registries) {
    writeRegistry(registry.clients);
    const page = await openPage(browser);
    await logIn(page, server);
    const requests = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/webapi/')) requests.push(`${r.method()} ${r.url()}`);
    });
    for (const c of registry.cases) {
      await page.click(`th.col-${c.click} button`);
      await page.waitForFunction((sort) => document.querySelector(`th[aria-sort="${sort}"]`) &&
        document.body.dataset.state === 'ready', c.sort);
      await settled(page);
      assert.deepEqual(await column(page, 'id'), c.ids, `after a click on ${c.click}`);
      assert.equal(await page.getAttribute(`th.col-${c.click}`, 'aria-sort'), c.sort);
      const other = c.click === 'id' ? 'name' : 'id';
      assert.equal(await page.getAttribute(`th.col-${other}`, 'aria-sort'), null);
    }
    // Paging and a search in the sorted list ask nothing either.
    await page.fill('#search', 'a');
    await page.waitForFunction(() => document.querySelector('#status').textContent.includes('match'));
    await settled(page);
    assert.deepEqual(requests, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('pages through thousands of clients, with a page-size choice and search', async (t) => {
  writeRegistry(manyClients(2000));
  t.after(() => writeRegistry(CLIENTS, ['scratch']));
  const page = await openPage(browser);
  await logIn(page, server);
  assert.equal(await page.$$eval('#rows tr', (r) => r.length), 25);
  assert.match(await page.textContent('#page-info'), /Page 1 of 80: clients 1 to 25 of 2,000/);
  assert.equal(await page.isDisabled('#prev'), true);

  await page.click('#next');
  await page.waitForFunction(() => document.querySelector('#page-info').textContent.startsWith('Page 2 '));
  assert.deepEqual((await column(page, 'id')).slice(0, 2), ['c00026', 'c00027']);

  await page.selectOption('#page-size', '100');
  await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 100);
  assert.match(await page.textContent('#page-info'), /Page 1 of 20: clients 1 to 100 of 2,000/);

  // The last page holds the rest; Next is then off.
  await page.selectOption('#page-size', '500');
  await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 500);
  for (let i = 0; i < 3; ++i) {
    await page.click('#next');
    await settled(page);
  }
  assert.match(await page.textContent('#page-info'), /Page 4 of 4: clients 1,501 to 2,000 of 2,000/);
  assert.equal(await page.isDisabled('#next'), true);

  // Search by identifier or name, letter case ignored; paging applies to the matches.
  const searches = [
    {query: 'c0199', ids: ['c01990', 'c01991', 'c01992', 'c01993', 'c01994', 'c01995', 'c01996', 'c01997',
      'c01998', 'c01999'], status: /10 clients match “c0199”/},
    {query: 'CLIENT 1999', ids: ['c01999'], status: /1 client matches “CLIENT 1999”/},
    {query: 'nobody', ids: [], status: /No client has “nobody” in its identifier, name or shared folders/},
  ];
  await page.selectOption('#page-size', '10');
  for (const s of searches) {
    await page.fill('#search', s.query);
    await page.waitForFunction((q) => document.querySelector('#status').textContent.includes(q), s.query);
    await settled(page);
    assert.deepEqual(await column(page, 'id'), s.ids, s.query);
    assert.match(await statusText(page), s.status);
  }
  await screenshot(page, 'search-empty');
  await page.fill('#search', '');
  await page.waitForFunction(() => document.querySelector('#page-info').textContent.includes('of 2,000'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('shows the empty state for a registry without paired clients', async (t) => {
  writeRegistry([], ['scratch']);
  t.after(() => writeRegistry(CLIENTS, ['scratch']));
  const page = await openPage(browser);
  await logIn(page, server);
  assert.match(await statusText(page), /No paired clients/);
  assert.equal(await page.$$eval('#rows tr', (r) => r.length), 0);
  await page.context().close();
});

test('fits 390 px without sideways scrolling, with touch-size controls, light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await openPage(browser, {width: 390, height: 844, colorScheme});
    await logIn(page, server);
    const layout = await page.evaluate(() => {
      const small = [];
      for (const control of document.querySelectorAll('button, select, input')) {
        // A checkbox is hit through the label around it.
        const el = control.type === 'checkbox' ? control.closest('label') || control : control;
        const r = el.getBoundingClientRect();
        if (r.width > 0 && (r.height < 44 || r.width < 44)) small.push(`${el.id || el.className} ${r.width}x${r.height}`);
      }
      const wide = [...document.querySelectorAll('body *')].filter((el) => el.getBoundingClientRect().right > 391)
        .map((el) => el.tagName + '.' + el.className);
      return {scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth, small, wide};
    });
    assert.ok(layout.scroll <= layout.client, `${colorScheme}: scrollWidth ${layout.scroll} > ${layout.client}: ${layout.wide}`);
    assert.deepEqual(layout.small, [], `${colorScheme}: controls below touch size`);
    // The first client starts in the upper part of the screen (below the
    // title with the account's controls beside it, the search and two rows
    // of tools: about 325 px of 844; it was 545 to 610).
    const first = await page.$eval('#rows tr', (tr) => tr.getBoundingClientRect().top);
    await screenshot(page, `phone-${colorScheme}`, {fullPage: false});
    assert.ok(first <= 340, `${colorScheme}: the first client at y=${first}`);
    if (colorScheme === 'dark') {
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notEqual(bg, 'rgb(255, 255, 255)', 'the dark scheme has a dark background');
    }
    await page.context().close();
  }
  const wide = await openPage(browser, {colorScheme: 'dark'});
  await logIn(wide, server);
  await screenshot(wide, 'list-dark');
  await wide.context().close();
});

test('the address keeps order, page, page size and search; reload, back and forward show that view', async (t) => {
  writeRegistry(manyClients(60));
  t.after(() => writeRegistry(CLIENTS, ['scratch']));
  const page = await openPage(browser);
  await logIn(page, server);
  const view = async () => ({
    hash: new URL(page.url()).hash,
    first: (await column(page, 'id'))[0],
    rows: (await column(page, 'id')).length,
    sort: await page.getAttribute('th.col-name', 'aria-sort'),
    search: await page.inputValue('#search'),
    size: await page.inputValue('#page-size'),
  });
  // Runs `action` and waits for the page to draw again (in a new document
  // when the action loaded one).
  const drawn = async (action) => {
    const before = await page.evaluate(() => {
      window.sameDocument = true;
      return performance.getEntriesByName('clients-drawn').length;
    });
    await action();
    await page.waitForFunction((n) => performance.getEntriesByName('clients-drawn').length > (window.sameDocument ?
      n : 0), before);
    await settled(page);
  };
  const steps = [
    {action: () => page.click('th.col-name button'),
      view: {hash: '#sort=name', first: 'c00001', rows: 25, sort: 'ascending', search: '', size: '25'}},
    {action: () => page.click('th.col-name button'),
      view: {hash: '#sort=name&dir=desc', first: 'c00060', rows: 25, sort: 'descending', search: '', size: '25'}},
    {action: () => page.selectOption('#page-size', '10'),
      view: {hash: '#sort=name&dir=desc&size=10', first: 'c00060', rows: 10, sort: 'descending', search: '', size: '10'}},
    {action: () => page.click('#next'),
      view: {hash: '#sort=name&dir=desc&page=2&size=10', first: 'c00050', rows: 10, sort: 'descending', search: '',
        size: '10'}},
    {action: () => page.fill('#search', 'client 1'),
      view: {hash: '#sort=name&dir=desc&size=10&q=client+1', first: 'c00019', rows: 10, sort: 'descending',
        search: 'client 1', size: '10'}},
  ];
  const seen = [];
  for (const step of steps) {
    await drawn(step.action);
    assert.deepEqual(await view(), step.view);
    seen.push(step.view);
  }
  await drawn(() => page.reload());
  assert.deepEqual(await view(), seen.at(-1), 'a reload shows the same view');
  // The search replaces its entry: back goes to the page before it.
  for (const i of [2, 1, 0]) {
    await drawn(() => page.goBack());
    assert.deepEqual(await view(), seen[i], `back to step ${i}`);
  }
  await drawn(() => page.goForward());
  assert.deepEqual(await view(), seen[1], 'forward');
  // An address that names nothing sensible shows the first page of the default view.
  await drawn(() => page.goto(`${server.url}#sort=evil&dir=up&page=-3&size=7`));
  assert.deepEqual(await view(), {hash: '', first: 'c00001', rows: 25, sort: null, search: '', size: '25'});
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('after a change of page the view and the focus are at the top of the table; a skip link leads to the pager', async (t) => {
  writeRegistry(manyClients(120));
  t.after(() => writeRegistry(CLIENTS, ['scratch']));
  for (const look of [LOOKS[0], LOOKS[3]]) {
    const page = await openPage(browser, look);
    await logIn(page, server);
    await page.selectOption('#page-size', '50');
    await settled(page);
    // From the search box, a few Tabs and Enter on the skip link reach the pager.
    await page.focus('#search');
    let presses = 0;
    while (!(await page.evaluate(() => document.activeElement.classList.contains('skip'))) && presses < 15) {
      await page.keyboard.press('Tab');
      ++presses;
    }
    assert.ok(presses < 15, `${look.look}: the skip link after ${presses} Tab presses`);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pager');
    assert.equal(new URL(page.url()).hash, '#size=50', 'the skip link leaves the address alone');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'next', 'Previous is off on page 1');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#page-info').textContent.startsWith('Page 2 '));
    await settled(page);
    const top = await page.evaluate(() => ({focus: document.activeElement.id,
      top: document.querySelector('#list-top').getBoundingClientRect().top, height: window.innerHeight}));
    assert.equal(top.focus, 'list-top');
    assert.ok(top.top >= 0 && top.top < top.height / 3, `${look.look}: the table's top at ${top.top}`);
    assert.equal((await column(page, 'id'))[0], 'c00051');
    await screenshot(page, `page-two-${look.look}`, {fullPage: false});
    await page.context().close();
  }
});

test('search finds identifier, name or shared folder, with letter case and accents ignored', async (t) => {
  writeRegistry([
    {id: 'c1', name: 'Émile Zola', shares: ['Manuscrits']},
    {id: 'c2', name: 'EMILE backup', shares: ['photos']},
    {id: 'c3', name: 'Zoë', shares: ['Café-Fotos', 'docs']},
    {id: 'x-émile', name: 'no match in name', shares: ['misc']},
  ]);
  t.after(() => writeRegistry(CLIENTS, ['scratch']));
  const page = await openPage(browser);
  await logIn(page, server);
  const searches = [
    {query: 'emile', ids: ['c1', 'c2', 'x-émile']},
    {query: 'ÉMILE', ids: ['c1', 'c2', 'x-émile']},
    {query: 'zoe', ids: ['c3']},
    {query: 'cafe-f', ids: ['c3'], why: 'a shared folder, accents ignored'},
    {query: 'manuscrits', ids: ['c1'], why: 'a shared folder'},
    {query: 'DOCS', ids: ['c3']},
    {query: 'c2', ids: ['c2']},
    {query: 'émile zola', ids: ['c1']},
  ];
  for (const s of searches) {
    await page.fill('#search', s.query);
    await page.waitForFunction((q) => document.querySelector('#status').textContent.includes(q), s.query);
    await settled(page);
    assert.deepEqual(await column(page, 'id'), s.ids, `${s.query} ${s.why || ''}`);
  }
  await page.context().close();
});

// Another program changes the registry: a look for changes (as the page
// makes now and then, and when it is shown again) offers the new list, and
// showing it keeps the page, the search, the selection and the scroll.
test('changes by others are noticed and shown on request, keeping selection and place', async (t) => {
  const clients = manyClients(60);
  writeRegistry(clients);
  t.after(() => writeRegistry(CLIENTS, ['scratch']));
  for (const look of [LOOKS[0], LOOKS[3]]) {
    writeRegistry(clients);
    const page = await openPage(browser, look);
    const reads = [];
    page.on('response', (r) => {
      if (r.url().includes('/webapi/entry.cgi')) reads.push(`${r.request().method()} ${r.status()}`);
    });
    await logIn(page, server);
    await page.selectOption('#page-size', '10');
    await page.click('#next');
    await settled(page);
    await page.check('input[aria-label="Select Client 12 (c00012)"]');
    await page.check('input[aria-label="Select Client 13 (c00013)"]');
    await page.evaluate(() => window.scrollTo(0, 200));
    // The page looks when it is shown again; the test says it was.
    const lookAgain = async () => {
      const n = await page.evaluate(() => {
        document.dispatchEvent(new Event('visibilitychange'));
        return performance.getEntriesByName('changes-looked').length;
      });
      await page.waitForFunction((k) => performance.getEntriesByName('changes-looked').length > k, n);
    };

    // Nothing changed: nothing is offered.
    const before = reads.length;
    await lookAgain();
    assert.equal(reads.length, before + 1);
    assert.equal(await page.isVisible('#changed'), false);

    // Another program ends c00013's pairing and pairs a new client.
    writeRegistry([...clients.filter((c) => c.id !== 'c00013'),
      {id: 'c00000', name: 'New arrival', shares: ['fresh']}]);
    await lookAgain();
    await page.waitForSelector('#changed:not([hidden])');
    assert.match(await page.textContent('#changed'), /changed by another program or session[\s\S]*60 paired clients now/);
    assert.deepEqual((await column(page, 'id'))[0], 'c00011', 'the list shown stays until asked');
    await screenshot(page, `changed-${look.look}`, {fullPage: false});
    const scroll = await page.evaluate(() => window.scrollY);
    const calls = reads.length;
    await page.click('#show-changes');
    await page.waitForSelector('#changed', {state: 'hidden'});
    await settled(page);
    assert.equal(reads.length, calls, 'the list was read already');
    assert.match(await page.textContent('#page-info'), /Page 2 of 6: clients 11 to 20 of 60/);
    assert.equal((await column(page, 'id'))[0], 'c00010', 'the new client comes first, so page 2 starts earlier');
    assert.equal(await page.textContent('#selected-count'), '1 selected', 'the client that went left the selection');
    assert.equal(await page.isChecked('input[aria-label="Select Client 12 (c00012)"]'), true);
    assert.ok(Math.abs((await page.evaluate(() => window.scrollY)) - scroll) < 2, 'the scroll stays');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

// The list: sorted both ways, paged with a page-size choice, searched, in
// light and dark, and at 390 px without sideways scrolling.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {column, launchBrowser, logIn, manyClients, openPage, screenshot, settled, shareColumn,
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

test('sorts by a column on click, both ways', async () => {
  const page = await openPage(browser);
  await logIn(page, server);
  const cases = [
    {click: 'name', ids: ['c2', 'c3', 'c1'], sort: 'ascending'},
    {click: 'name', ids: ['c1', 'c3', 'c2'], sort: 'descending'},
    {click: 'id', ids: ['c1', 'c2', 'c3'], sort: 'ascending'},
    {click: 'id', ids: ['c3', 'c2', 'c1'], sort: 'descending'},
  ];
  for (const c of cases) {
    await page.click(`th.col-${c.click} button`);
    await page.waitForFunction((sort) => document.querySelector(`th[aria-sort="${sort}"]`) &&
      document.body.dataset.state === 'ready', c.sort);
    await settled(page);
    assert.deepEqual(await column(page, 'id'), c.ids, `after a click on ${c.click}`);
    assert.equal(await page.getAttribute(`th.col-${c.click}`, 'aria-sort'), c.sort);
    const other = c.click === 'id' ? 'name' : 'id';
    assert.equal(await page.getAttribute(`th.col-${other}`, 'aria-sort'), null);
  }
  await page.context().close();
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
    await screenshot(page, `phone-${colorScheme}`);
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

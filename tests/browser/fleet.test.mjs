// The page on a console (vorn-webapi fleet) over three servers, each a real
// serve in mount and IPC namespaces of its own with its own registry and
// tokens (nas3 given to the console with its read-only token alone): the
// strip of servers, the merged list with its server column, the filters in
// the address, a release across servers with its number typed and its
// outcome by server, and a server that stops answering: the view says it
// is partial, its rows cannot be selected, and what failed is retried once
// it is back. Skipped while vorn-webapi has no fleet command.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {Console, hasConsole, launchBrowser, LOOKS, logIn, openPage, pairedInRegistry, screenshot,
  scrollsSideways, Server, settled, statusText, writeRegistry} from './support.mjs';

const skip = hasConsole() ? false : 'vorn-webapi has no fleet command yet';

// The same identifier c1 on nas1 and nas2: two clients of the merged list.
const REGISTRIES = {
  nas1: [{id: 'c1', name: 'Alpha laptop', shares: ['docs']}, {id: 'c2', name: 'Beta desktop', shares: ['photos', 'music']},
    {id: 'c3', name: 'Gamma', shares: ['scans']}],
  nas2: [{id: 'c1', name: 'Alpha laptop', shares: ['docs']}, {id: 'c9', name: 'Delta', shares: ['backup']}],
  nas3: [{id: 'c5', name: 'Epsilon', shares: ['video']}],
};
const LABELS = {nas1: {site: 'berlin'}, nas2: {site: 'paris'}, nas3: {site: 'paris'}};
const EVERY_ROW = [['nas1', 'c1'], ['nas1', 'c2'], ['nas1', 'c3'], ['nas2', 'c1'], ['nas2', 'c9'], ['nas3', 'c5']];

let browser;
let fleet;
const servers = {};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `check()` resolves true, asking every 200 ms.
async function until(check, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// Every server's registry as REGISTRIES has it, and the console showing it.
async function reset() {
  for (const [name, clients] of Object.entries(REGISTRIES)) writeRegistry(clients, [], servers[name].registry);
  await until(async () => {
    const {clients} = await fleet.get('/fleet/v1/clients?limit=-1');
    return JSON.stringify(clients.map((c) => [c.server, c.id]).sort()) === JSON.stringify(EVERY_ROW);
  }, 'the console to show every registry');
}

before(async () => {
  if (skip) return;
  for (const name of Object.keys(REGISTRIES)) {
    servers[name] = new Server({ownRegistry: true, readOnlyToken: true});
    writeRegistry(REGISTRIES[name], [], servers[name].registry);
    await servers[name].start();
  }
  fleet = await new Console(Object.keys(REGISTRIES).map((name) => ({name, server: servers[name], labels: LABELS[name],
    full: name !== 'nas3'}))).start();
  await fleet.waitFor({nas1: 'current', nas2: 'current', nas3: 'current'});
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await fleet?.stop();
  for (const server of Object.values(servers)) {
    server.child?.kill('SIGCONT');
    await server.stop();
  }
});

// The rows shown, as [server, id].
async function rows(page) {
  return page.$$eval('#rows tr', (list) => list.map((tr) => [tr.querySelector('.server-name').textContent,
    tr.dataset.id]));
}

async function chips(page) {
  return page.$$eval('#strip .chip', (list) => list.map((c) => [c.dataset.server,
    c.querySelector('.chip-state').textContent, c.getAttribute('aria-pressed')]));
}

const ready = (page) => page.waitForFunction(() => ['ready', 'empty'].includes(document.body.dataset.state));

test('the strip shows each server\'s state; the list, every client with its server', {skip}, async () => {
  await reset();
  for (const look of LOOKS) {
    const page = await openPage(browser, look);
    await logIn(page, fleet);
    assert.equal(await page.$eval('body', (b) => b.classList.contains('console')), true);
    assert.deepEqual(await chips(page), [['nas1', 'current', 'false'], ['nas2', 'current', 'false'],
      ['nas3', 'current', 'false']]);
    assert.deepEqual(await rows(page), EVERY_ROW);
    assert.equal(await page.isHidden('#partial'), true, 'every server current: the view is whole');
    // nas3 is view-only: its row cannot be selected nor released.
    assert.deepEqual(await page.$$eval('#rows tr.locked', (list) => list.map((tr) => tr.dataset.id)), ['c5']);
    assert.equal(await page.isDisabled('#rows tr.locked input.select'), true);
    assert.equal(await page.isDisabled('#rows tr.locked button.end'), true);
    assert.match(await statusText(page), /6 clients paired on nas1, nas2 and nas3/);
    assert.equal(await scrollsSideways(page), false, look.look);
    await screenshot(page, `fleet-console-${look.look}`);
    assert.deepEqual(page.errors, [], look.look);
    await page.context().close();
  }
});

test('server, labels, search, sort and page stay in the address: shared, reloaded, back', {skip}, async () => {
  await reset();
  const page = await openPage(browser);
  await logIn(page, fleet);
  // By keyboard: the chip keeps the focus while the list is read again.
  await page.focus('#strip .chip[data-server="nas2"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => location.hash === '#server=nas2');
  await settled(page);
  assert.deepEqual(await rows(page), [['nas2', 'c1'], ['nas2', 'c9']]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.server), 'nas2');
  assert.equal(await page.getAttribute('#strip .chip[data-server="nas2"]', 'aria-pressed'), 'true');
  await page.click('#strip .chip[data-server="nas3"]');
  await page.waitForFunction(() => location.hash === '#server=nas2&server=nas3');
  await page.selectOption('#label-filters select[data-label="site"]', 'paris');
  await page.waitForFunction(() => location.hash.includes('label.site=paris'));
  await page.click('th[data-sort="name"] button');
  await page.fill('#search', 'alpha');
  await page.waitForFunction(() => location.hash.includes('q=alpha'));
  await settled(page);
  assert.deepEqual(await rows(page), [['nas2', 'c1']]);
  const address = page.url();
  assert.equal(new URL(address).hash, '#server=nas2&server=nas3&label.site=paris&q=alpha&sort=name');

  // The same address in another tab of the same login shows the same view.
  const other = await page.context().newPage();
  await other.goto(address);
  await ready(other);
  assert.deepEqual(await rows(other), [['nas2', 'c1']]);
  assert.deepEqual(await chips(other), [['nas1', 'current', 'false'], ['nas2', 'current', 'true'],
    ['nas3', 'current', 'true']]);
  assert.equal(await other.inputValue('#search'), 'alpha');
  assert.equal(await other.inputValue('#label-filters select[data-label="site"]'), 'paris');
  assert.equal(await other.getAttribute('th[data-sort="name"]', 'aria-sort'), 'ascending');

  // Back: before the sort (the search took the sort's entry, as typing does).
  await page.goBack();
  await page.waitForFunction(() => !location.hash.includes('sort=name'));
  await settled(page);
  assert.deepEqual(await rows(page), [['nas2', 'c1'], ['nas2', 'c9'], ['nas3', 'c5']]);
  assert.equal(await page.inputValue('#search'), '');

  // A page past the end of the list: the last page there is.
  await page.goto(`${fleet.url}#size=10&page=2`);
  await page.waitForFunction(() => location.hash === '#size=10');
  await settled(page);
  assert.match(await page.textContent('#page-info'), /^Page 1 of 1: clients 1 to 6 of 6/);
  assert.equal(await page.inputValue('#page-size'), '10');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a release across servers asks for its number typed and tells each item by server', {skip}, async () => {
  await reset();
  const page = await openPage(browser);
  await logIn(page, fleet);
  await page.check('#rows input[aria-label="Select Beta desktop (c2) on nas1"]');
  await page.check('#rows input[aria-label="Select Delta (c9) on nas2"]');
  await page.click('#end-selected');
  await page.waitForSelector('#confirm[open]');
  assert.match(await page.textContent('#confirm-title'), /End the pairings of 2 clients on 2 servers\?/);
  assert.equal(await page.isVisible('#confirm-number'), true, 'across servers: the number is asked for');
  for (const [typed, goes] of [['', false], ['1', false], ['22', false], ['2', true]]) {
    await page.fill('#confirm-number', typed);
    assert.equal(await page.isEnabled('#confirm-yes'), goes, JSON.stringify(typed));
  }
  // The dry run says what would go, and sends no delete.
  await page.click('#confirm-check');
  await page.waitForFunction(() => document.querySelector('#confirm-checked').textContent ===
    'All 2 would be released now.');
  assert.deepEqual([...pairedInRegistry(servers.nas1.registry).keys()].sort(), ['c1', 'c2', 'c3']);
  await screenshot(page, 'fleet-console-confirm', {fullPage: false});
  await page.click('#confirm-yes');
  await page.waitForSelector('.fleet-outcome');
  await settled(page);
  assert.match(await statusText(page), /Ended 2 of 2 pairings on 2 servers\./);
  assert.deepEqual(await page.$$eval('.outcome-server h3', (h) => h.map((x) => x.textContent)),
    ['nas1: 1 released', 'nas2: 1 released']);
  assert.deepEqual([...pairedInRegistry(servers.nas1.registry).keys()].sort(), ['c1', 'c3']);
  assert.deepEqual([...pairedInRegistry(servers.nas2.registry).keys()].sort(), ['c1']);
  assert.deepEqual([...pairedInRegistry(servers.nas3.registry).keys()], ['c5']);
  await until(async () => JSON.stringify(await rows(page)) === JSON.stringify([['nas1', 'c1'], ['nas1', 'c3'],
    ['nas2', 'c1'], ['nas3', 'c5']]), 'the list without the released');
  assert.equal(await page.textContent('#selected-count'), 'No client selected');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a server that stops answering: a partial view, rows that cannot be selected, and the retry', {skip},
  async () => {
    await reset();
    const page = await openPage(browser);
    await logIn(page, fleet);
    // The same identifier on two servers, selected on both.
    await page.check('#rows input[aria-label="Select Alpha laptop (c1) on nas1"]');
    await page.check('#rows input[aria-label="Select Alpha laptop (c1) on nas2"]');
    servers.nas2.child.kill('SIGSTOP');
    try {
      await until(async () => (await fleet.get('/fleet/v1/servers')).servers.find((s) => s.server === 'nas2')
        .state !== 'current', 'nas2 to leave current', 120000);
      await page.click('#end-selected');
      await page.fill('#confirm-number', '2');
      await page.click('#confirm-yes');
      await page.waitForSelector('.fleet-outcome', {timeout: 120000});
      await settled(page);
      assert.match(await statusText(page), /Ended 1 of 2 pairings on 2 servers: 1 refused, not sent\./);
      assert.equal(await page.textContent('.retry-failed'), 'Retry the failed (1)');
      assert.deepEqual([...pairedInRegistry(servers.nas2.registry).keys()].sort(), ['c1', 'c9'], 'nothing sent');
      // The strip and the list say so: nas2's rows stay, stale, not selectable.
      await page.waitForFunction(() => document.querySelector('#strip .chip[data-server="nas2"]').dataset.state !==
        'current', null, {timeout: 30000});
      assert.equal(await page.isVisible('#partial'), true);
      assert.match(await page.textContent('#partial'), /nas2/);
      const locked = await page.$$eval('#rows tr.locked', (list) => list.map((tr) =>
        [tr.querySelector('.server-name').textContent, tr.dataset.id, tr.querySelector('input.select').disabled]));
      assert.deepEqual(locked, [['nas2', 'c1', true], ['nas2', 'c9', true], ['nas3', 'c5', true]]);
      await screenshot(page, 'fleet-console-stale', {fullPage: false});
    } finally {
      servers.nas2.child.kill('SIGCONT');
    }
    await fleet.waitFor({nas2: 'current'}, 120000);
    await page.click('.retry-failed');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirm-yes');
    await page.waitForFunction(() => /Ended the pairing of Alpha laptop \(c1\) on nas2\./
      .test(document.querySelector('#status').textContent), null, {timeout: 60000});
    assert.deepEqual([...pairedInRegistry(servers.nas2.registry).keys()], ['c9']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

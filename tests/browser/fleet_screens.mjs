// Screenshots of the page on a console over many servers, before a console
// can be started by the tests: a real vorn-webapi serve serves the page and
// its login, and this script alone answers the page's /fleet/v1 requests
// from fixtures/fleet.json (in the browser, by request interception; the
// page is started by fleet.js, as a console serves it). Not a
// test of the console: fleet.test.mjs is, against a real one. Run by the
// target page_fleet_screenshots; the pictures go to BROWSER_ARTIFACTS
// (fleet-*.png), and the script fails on an error of the page or a page
// that scrolls sideways.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';

import {launchBrowser, LOOKS, logIn as logInServer, openPage, realisticClients, screenshot, scrollsSideways, settled, startServer,
  statusText, writeRegistry} from './support.mjs';
import {fold} from '../../web/order.js';

const fixture = JSON.parse(readFileSync(new URL('./fixtures/fleet.json', import.meta.url), 'utf8'));

// ---------------------------------------------- the answers of the fixture

function records() {
  const rows = [];
  let at = 0;
  for (const s of fixture.servers) {
    const clients = realisticClients(at + s.clients).slice(at);
    at += s.clients;
    clients.forEach((c, i) => rows.push({server: s.server, index: i, id: c.id, name: c.name,
      additional: {sync_shares: c.shares}, stale: s.state !== 'current'}));
  }
  return rows;
}
let rows = records();
const withData = (s) => typeof s.age === 'number';

function clientsAnswer(url) {
  const p = url.searchParams;
  const servers = p.getAll('server');
  const labels = [...p].filter(([k]) => k.startsWith('label.')).map(([k, v]) => [k.slice(6), v]);
  const inScope = fixture.servers.filter((s) => (!servers.length || servers.includes(s.server)) &&
    labels.every(([k, v]) => s.labels[k] === v));
  const names = new Set(inScope.map((s) => s.server));
  const q = fold(p.get('q') || '');
  let found = rows.filter((r) => names.has(r.server) && (!q ||
    fold([r.server, r.id, r.name, ...r.additional.sync_shares].join('\n')).includes(q)));
  const by = p.get('sort_by') || 'server';
  const key = (r) => (by === 'name' ? [r.name, r.server, r.id] : by === 'id' ? [r.id, r.server] : [r.server, r.id]);
  found.sort((a, b) => {
    const [x, y] = [key(a), key(b)];
    for (let i = 0; i < x.length; ++i) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
  });
  if (p.get('sort_direction') === 'desc') found.reverse();
  const offset = Number(p.get('offset') || 0);
  const limit = Number(p.get('limit') ?? -1);
  const missing = inScope.filter((s) => !withData(s)).map((s) => s.server);
  const stale = inScope.filter((s) => withData(s) && s.state !== 'current').map((s) => s.server);
  // With limit 0, the count alone (as "list" answers it).
  if (limit === 0) return {total: found.length};
  const clients = found.slice(offset, limit < 0 ? undefined : offset + limit).map(({index, ...r}) => r);
  return {clients, total: clients.length, offset, partial: missing.length + stale.length > 0, missing, stale};
}

function releaseAnswer(body) {
  const request = JSON.parse(body);
  const items = request.items.map(({server, id}) => {
    const s = fixture.servers.find((x) => x.server === server);
    const row = rows.find((r) => r.server === server && r.id === id);
    if (!s || s.state !== 'current' || !s.can_release) {
      return {server, id, outcome: 'refused', error: s && s.state === 'current' ? 'the server is view-only' :
        'the server is not current'};
    }
    if (request.dry_run) return {server, id, outcome: row ? 'would_release' : 'not_listed'};
    const [outcome, error] = (row && (fixture.outcomes[server] || {})[String(row.index)]) || ['released'];
    if (outcome === 'released') rows = rows.filter((r) => r !== row);
    return {server, id, outcome, ...(error ? {error} : {})};
  });
  return {items};
}

// Answers the page's /fleet/v1 requests of `page` from the fixture;
// `loggedIn()` false answers them 401, as a console does without a session.
async function answerFromFixture(page, loggedIn = () => true) {
  // The page itself, as a console serves it: started by fleet.js.
  await page.route((url) => url.pathname === '/' && !url.searchParams.has('token'), async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace('<script type="module" src="/app.js">',
      '<script type="module" src="/fleet.js">');
    await route.fulfill({response, body});
  });
  await page.route('**/fleet/v1/**', async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (!loggedIn()) return route.fulfill({status: 401, contentType: 'application/json', body: '{"error": {}}'});
    let answer;
    if (url.pathname === '/fleet/v1/servers') {
      answer = {servers: fixture.servers.map((s) => ({...s, clients: rows.filter((r) => r.server === s.server).length}))};
    } else if (url.pathname === '/fleet/v1/clients') {
      answer = clientsAnswer(url);
    } else if (url.pathname === '/fleet/v1/release' && request.method() === 'POST') {
      answer = releaseAnswer(request.postData());
    } else {
      return route.fulfill({status: 404, body: 'HTTP 404\n'});
    }
    const body = JSON.stringify(answer);
    return route.fulfill({status: 200, contentType: 'application/json',
      headers: {ETag: `"${body.length}-${rows.length}"`}, body});
  });
}

// Logs in through the login address, then opens the page as the console
// serves it (the redirected load after the login is not intercepted).
async function logInConsole(page, address = server.url) {
  await logInServer(page, server);
  await page.goto('about:blank');
  await page.goto(address);
  await page.waitForFunction(() => ['ready', 'empty'].includes(document.body.dataset.state));
}

// ---------------------------------------------------------------- shots

writeRegistry([]);
const server = await startServer({readOnlyToken: true});
const browser = await launchBrowser();
try {
  for (const look of LOOKS) {
    const page = await openPage(browser, look);
    await answerFromFixture(page);
    await logInConsole(page);
    assert.equal(await page.$eval('body', (b) => b.classList.contains('console')), true, 'the console\'s page');
    const phone = look.width < 500;
    await screenshot(page, `fleet-${look.look}`, {fullPage: !phone});
    if (phone) {
      await page.$eval('#list', (l) => l.scrollIntoView());
      await screenshot(page, `fleet-${look.look}-rows`, {fullPage: false});
      // The rows of servers that are not current.
      await page.selectOption('#label-filters select[data-label="site"]', 'paris');
      await page.waitForFunction(() => location.hash.includes('label.site=paris'));
      await settled(page);
      await page.$eval('#list', (l) => l.scrollIntoView());
      await screenshot(page, `fleet-${look.look}-stale`, {fullPage: false});
    }
    assert.equal(await scrollsSideways(page), false, `${look.look}: scrolls sideways`);
    assert.deepEqual(page.errors, [], look.look);
    await page.context().close();
  }

  // Filters from the address: a site and a search, sorted by name.
  const page = await openPage(browser);
  await answerFromFixture(page);
  await logInConsole(page, `${server.url}#label.site=berlin&q=macbook&sort=name`);
  await page.waitForFunction(() => document.body.dataset.state === 'ready' &&
    document.querySelector('#status').textContent.includes('macbook'));
  assert.equal(await page.$eval('#label-filters select[data-label="site"]', (s) => s.value), 'berlin');
  await screenshot(page, 'fleet-filtered');
  // A chip by keyboard keeps its focus while the list is read again.
  await page.focus('#strip .chip[data-server="nas-berlin-2"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => location.hash.includes('server=nas-berlin-2'));
  await settled(page);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.server), 'nas-berlin-2');
  assert.deepEqual(await page.$$eval('#rows .server-name', (n) => [...new Set(n.map((x) => x.textContent))]),
    ['nas-berlin-2']);

  // A release across servers: the number typed, then the outcome by server.
  await page.goto(`${server.url}#size=50`);
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  await page.click('#select-page');
  await page.click('#end-selected');
  await page.waitForSelector('#confirm[open]');
  await page.fill('#confirm-number', '2');
  await page.click('#confirm-check');
  await page.waitForFunction(() => /would be released/.test(document.querySelector('#confirm-checked').textContent));
  await screenshot(page, 'fleet-confirm', {fullPage: false});
  assert.equal(await page.isDisabled('#confirm-yes'), true, 'a wrong number does not release');
  const n = await page.$$eval('#rows input.select:checked', (b) => b.length);
  await page.fill('#confirm-number', String(n));
  await page.click('#confirm-yes');
  await page.waitForSelector('.fleet-outcome');
  await settled(page);
  await page.click('.fleet-outcome summary');
  await screenshot(page, 'fleet-outcome', {fullPage: false});
  console.log(await statusText(page));

  const phone = await openPage(browser, LOOKS[3]);
  await answerFromFixture(phone);
  await logInConsole(phone);
  await phone.click('#rows tr:not(.locked) input.select');
  await screenshot(phone, 'fleet-phone-selected', {fullPage: false});

  // The login of a console.
  let session = false;
  const login = await openPage(browser, LOOKS[1]);
  await answerFromFixture(login, () => session);
  await login.goto(server.url);
  await login.waitForSelector('#login:not([hidden])');
  await screenshot(login, 'fleet-login');
  session = true;
  await login.fill('#token', server.token);
  await login.click('#login-submit');
  await login.waitForFunction(() => document.body.dataset.state === 'ready');
  // A read-only login: the list without the controls that end pairings.
  const reader = await openPage(browser);
  await answerFromFixture(reader);
  await reader.goto(server.url);
  await reader.waitForSelector('#login:not([hidden])');
  await reader.fill('#token', readFileSync(server.readOnlyTokenFile, 'utf8').split('\n')[0]);
  await reader.click('#login-submit');
  await reader.waitForFunction(() => document.body.dataset.state === 'ready');
  assert.equal(await reader.isVisible('#read-only'), true);
  assert.equal(await reader.$$eval('#rows button.end, #rows input.select', (c) => c.length), 0);
  await screenshot(reader, 'fleet-read-only', {fullPage: false});

  for (const p of [page, phone]) assert.deepEqual(p.errors, []);
  // The browser notes the console's 401 before the login; nothing else.
  assert.deepEqual(login.errors.filter((e) => !e.includes('401')), []);
} finally {
  await browser.close();
  await server.stop();
}

// The page with PAGE_BENCH_CLIENTS clients: its first complete render (from
// the start of the navigation to the rows drawn) beside the time of the one
// API call that render makes (a "list" of every client with its shared
// folders), a first and a later search, and the export of every client.
// Then, against a server that keeps its audit journal as the installed
// service does: ending one client from the page (the click that confirms,
// to the list drawn without it) beside the "delete" of one client through
// the API, in alternating rounds; and a sort by name from its click to the
// rows drawn, with the requests it made (none). Each figure is the median
// of its runs in this one process; the ratio to its baseline is the figure
// to compare between runs and machines.
import {mkdtempSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';

import {launchBrowser, logIn, openPage, realisticClients, startServer, writeRegistry} from
  '../../tests/browser/support.mjs';

const CLIENTS = Number(process.env.PAGE_BENCH_CLIENTS || 10000);
const RUNS = 9;
// Alternating rounds of a release through the API and one from the page.
const ROUNDS = 7;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

writeRegistry(realisticClients(CLIENTS));
const server = await startServer();
const browser = await launchBrowser();
try {
  const api = [];
  for (let i = 0; i < RUNS; ++i) {
    const start = performance.now();
    await server.call('list', {sort_by: 'id', sort_direction: 'asc', offset: 0, limit: -1, additional: ['sync_shares']});
    api.push(performance.now() - start);
  }

  const render = [];
  const searches = {first: [], firstWork: [], next: [], nextWork: []};
  const exports = [];
  for (let i = 0; i < RUNS; ++i) {
    const page = await openPage(browser);
    await logIn(page, server);
    render.push(await page.evaluate(() => performance.getEntriesByName('clients-drawn')[0].startTime));
    for (const [query, key] of [['emile', 'first'], ['Documents-12', 'next']]) {
      const start = performance.now();
      await page.fill('#search', query);
      await page.waitForFunction((q) => document.querySelector('#status').textContent.includes(q) &&
        document.body.dataset.state === 'ready', query);
      searches[key].push(performance.now() - start);
      // The page's own work: from the end of the pause after typing to the rows drawn.
      searches[`${key}Work`].push(await page.evaluate(() => {
        const start = performance.getEntriesByName('search-start').at(-1).startTime;
        return performance.getEntriesByName('clients-drawn').at(-1).startTime - start;
      }));
    }
    await page.fill('#search', '');
    await page.waitForFunction(() => document.querySelector('#status').textContent.includes('paired clients'));
    const start = performance.now();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-csv')]);
    await download.path();
    exports.push(performance.now() - start);
    await page.context().close();
  }
  const apiMs = median(api);
  const row = (name, ms, base, goal) => console.log(`${name.padEnd(58)} ${ms.toFixed(1).padStart(8)} ms ` +
    `${(ms / base.ms).toFixed(2).padStart(7)} x ${base.name.padEnd(7)} ${goal}`);
  const API = {ms: apiMs, name: 'API'};
  console.log(`== page_bench: ${CLIENTS} clients, median of ${RUNS} runs`);
  row('API call of the first render (list of every client)', apiMs, API, '');
  row('page: first complete render', median(render), API, 'goal: within 2x API');
  row('page: first search, typing to drawn', median(searches.first), API, '(includes the 150 ms pause)');
  row('page: first search, the page\'s work', median(searches.firstWork), API, '');
  row('page: later search, typing to drawn', median(searches.next), API, 'goal: within 200 ms');
  row('page: later search, the page\'s work', median(searches.nextWork), API, '');
  row(`page: export of all ${CLIENTS} as CSV, click to file`, median(exports), API, 'goal: within 1 s');

  const released = await releases();
  const DELETE = {ms: released.api, name: 'delete'};
  console.log(`== page_bench: ending one client at ${CLIENTS} (audit journal on), median of ${ROUNDS} ` +
    'alternating rounds');
  row('API: delete of one client (HTTP, with the outcome kept)', released.api, DELETE, '');
  row('page: End pairing, confirm to the list drawn', released.page, DELETE, 'goal: within 1.5x delete');
  row('  of it: confirm to the delete\'s answer', released.answered, DELETE, '');
  row('  of it: the question of its outcome', released.outcome, DELETE, '');
  row('  of it: the list drawn after it', released.drawn, DELETE, '');
  row('page: sort by name, click to drawn (first after load)', released.sortFirst, DELETE,
    `requests: ${released.sortRequests}; goal: under 100 ms`);
  row('page: sort by name, click to drawn (later)', released.sortLater, DELETE,
    `requests: ${released.sortRequests}; goal: under 100 ms`);
  row('page: its sort by name of every client (made when idle)', released.sortWork, DELETE,
    '(a click before it waits for it)');
  row('page: the longest it is held after the first draw', released.longest, DELETE,
    '(long tasks; the sort leaves it free every 25 ms)');
} finally {
  await browser.close();
  await server.stop();
}

// The rounds of ending one client: through the API (the baseline), then
// from the page, alternating, each on a client not ended before. The
// server keeps an audit journal, as the installed service does.
async function releases() {
  await server.stop();
  const journal = path.join(mkdtempSync(path.join(tmpdir(), 'page-bench-')), 'audit.log');
  const audited = await startServer({args: ['--audit-log', journal]});
  try {
    const clients = realisticClients(CLIENTS);
    const page = await openPage(browser);
    await logIn(page, audited);
    const api = [];
    const inPage = [];
    const parts = {answered: [], outcome: [], drawn: []};
    for (let round = 0; round < ROUNDS; ++round) {
      // The API: a client far from the page's first rows.
      const victim = clients[CLIENTS - 1 - round];
      const start = performance.now();
      const answer = await audited.call('delete', {id: [victim.id], id_type: 'client'});
      api.push(performance.now() - start);
      if (!answer.success) throw new Error(`delete: ${JSON.stringify(answer)}`);
      // The page: the first row shown.
      await page.click('#rows tr:first-child button.end');
      await page.waitForSelector('#confirm[open]');
      const id = await page.getAttribute('#rows tr:first-child', 'data-id');
      await page.evaluate(() => {
        document.querySelector('#confirm-yes').addEventListener('click', () => performance.mark('confirmed'),
          {once: true, capture: true});
      });
      await page.click('#confirm-yes');
      await page.waitForFunction((gone) => document.querySelector('#status').dataset.tone === 'ok' &&
        !document.querySelector(`#rows tr[data-id="${gone}"]`) && !document.body.classList.contains('busy'), id);
      const times = await page.evaluate(() => {
        const at = (name) => performance.getEntriesByName(name).at(-1).startTime;
        const start = at('confirmed');
        return {total: at('clients-drawn') - start, answered: at('delete-answered') - start,
          outcome: at('outcome-read') - at('delete-answered'), drawn: at('clients-drawn') - at('outcome-read')};
      });
      inPage.push(times.total);
      for (const part of ['answered', 'outcome', 'drawn']) parts[part].push(times[part]);
    }
    await page.context().close();

    // Sorting: a fresh page each run, its first sort, then one more; the
    // requests counted from the first click on.
    const sortFirst = [];
    const sortLater = [];
    const sortWork = [];
    const longest = [];
    let sortRequests = 0;
    for (let i = 0; i < ROUNDS; ++i) {
      const sorting = await openPage(browser);
      // The long tasks (50 ms or more) that hold the page from now on.
      await sorting.addInitScript(() => {
        window.longTasks = [];
        new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => ({
          start: e.startTime, duration: e.duration})))).observe({type: 'longtask'});
      });
      await logIn(sorting, audited);
      let counting = true;
      sorting.on('request', (r) => {
        if (counting && new URL(r.url()).pathname.startsWith('/webapi/')) ++sortRequests;
      });
      for (const [times, direction] of [[sortFirst, 'ascending'], [sortLater, 'descending']]) {
        await sorting.evaluate(() => {
          document.querySelector('th.col-name button').addEventListener('click', () => performance.mark('sort-click'),
            {once: true, capture: true});
        });
        await sorting.click('th.col-name button');
        await sorting.waitForFunction((d) => document.querySelector('th.col-name').getAttribute('aria-sort') === d &&
          document.body.dataset.state === 'ready', direction);
        times.push(await sorting.evaluate(() => {
          const start = performance.getEntriesByName('sort-click').at(-1).startTime;
          return performance.getEntriesByName('clients-drawn').at(-1).startTime - start;
        }));
      }
      // The sort itself, which the page makes while it waits after drawing
      // the list: what a click costs that comes before it is made.
      counting = false;
      sortWork.push(await sorting.evaluate(() => performance.getEntriesByName('sorted-by-name')[0].duration));
      // The longest hold of the page after the first rows were drawn (the
      // sort in the background, the clicks): 0 when none reached 50 ms.
      longest.push(await sorting.evaluate(() => {
        const drawn = performance.getEntriesByName('clients-drawn')[0].startTime;
        return Math.max(0, ...window.longTasks.filter((t) => t.start > drawn).map((t) => t.duration));
      }));
      await sorting.context().close();
    }
    return {api: median(api), page: median(inPage), answered: median(parts.answered), outcome: median(parts.outcome),
      drawn: median(parts.drawn), sortFirst: median(sortFirst), sortLater: median(sortLater),
      sortWork: median(sortWork), longest: median(longest), sortRequests};
  } finally {
    await audited.stop();
  }
}

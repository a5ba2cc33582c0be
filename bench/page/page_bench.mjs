// The page with PAGE_BENCH_CLIENTS clients: its first complete render (from
// the start of the navigation to the rows drawn) beside the time of the one
// API call that render makes (a "list" of every client with its shared
// folders), a first and a later search, and the export of every client.
// Each figure is the median of several runs in this one process; the ratio
// to the API call is the figure to compare between runs and machines.
import {launchBrowser, logIn, openPage, realisticClients, startServer, writeRegistry} from
  '../../tests/browser/support.mjs';

const CLIENTS = Number(process.env.PAGE_BENCH_CLIENTS || 10000);
const RUNS = 9;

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
  const row = (name, ms, goal) => console.log(`${name.padEnd(52)} ${ms.toFixed(1).padStart(8)} ms ` +
    `${(ms / apiMs).toFixed(2).padStart(7)} x API   ${goal}`);
  console.log(`== page_bench: ${CLIENTS} clients, median of ${RUNS} runs`);
  row('API call of the first render (list of every client)', apiMs, '');
  row('page: first complete render', median(render), 'goal: within 2x API');
  row('page: first search, typing to drawn', median(searches.first), '(includes the 150 ms pause)');
  row('page: first search, the page\'s work', median(searches.firstWork), '');
  row('page: later search, typing to drawn', median(searches.next), 'goal: within 200 ms');
  row('page: later search, the page\'s work', median(searches.nextWork), '');
  row(`page: export of all ${CLIENTS} as CSV, click to file`, median(exports), 'goal: within 1 s');
} finally {
  await browser.close();
  await server.stop();
}

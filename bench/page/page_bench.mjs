// The page's first complete render (from the start of the navigation to the
// rows drawn) with PAGE_BENCH_CLIENTS clients, beside the time of the two
// API calls that render makes (the count and the first page, in parallel,
// as the page sends them), and a first and a second search. Each figure is
// the median of several runs in this one process; the ratio to the API
// calls is the figure to compare between runs and machines.
import {launchBrowser, logIn, manyClients, openPage, startServer, writeRegistry} from
  '../../tests/browser/support.mjs';

const CLIENTS = Number(process.env.PAGE_BENCH_CLIENTS || 10000);
const RUNS = 9;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

writeRegistry(manyClients(CLIENTS));
const server = await startServer();
const browser = await launchBrowser();
try {
  const api = [];
  for (let i = 0; i < RUNS; ++i) {
    const start = performance.now();
    await Promise.all([server.call('list', {limit: 0}),
      server.call('list', {sort_by: 'id', sort_direction: 'asc', offset: 0, limit: 25, additional: ['sync_shares']})]);
    api.push(performance.now() - start);
  }

  const render = [];
  const firstSearch = [];
  const nextSearch = [];
  for (let i = 0; i < RUNS; ++i) {
    const page = await openPage(browser);
    await logIn(page, server);
    // From the start of the navigation to the page (after the login
    // redirect) to the rows drawn.
    render.push(await page.evaluate(() => performance.getEntriesByName('clients-drawn')[0].startTime));
    for (const [query, into] of [['Client 99', firstSearch], ['Client 123', nextSearch]]) {
      const start = performance.now();
      await page.fill('#search', query);
      await page.waitForFunction((q) => document.querySelector('#status').textContent.includes(q) &&
        document.body.dataset.state === 'ready', query);
      into.push(performance.now() - start);
    }
    await page.context().close();
  }
  const apiMs = median(api);
  const row = (name, ms) => console.log(`${name.padEnd(44)} ${ms.toFixed(1).padStart(8)} ms ` +
    `${(ms / apiMs).toFixed(2).padStart(7)} x API`);
  console.log(`== page_bench: ${CLIENTS} clients, median of ${RUNS} runs`);
  row('API calls of the first render (count + page)', apiMs);
  row('page: first complete render', median(render));
  row('page: first search (reads every client)', median(firstSearch));
  row('page: next search (filters in the page)', median(nextSearch));
  console.log('(the searches include the page\'s 150 ms pause after typing)');
} finally {
  await browser.close();
  await server.stop();
}

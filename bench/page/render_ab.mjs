// The page's first complete render (from the start of the navigation to the
// rows drawn) served by two builds of vorn-webapi in alternating rounds:
// BASE_HOST (another build, for instance of the commit before a change of
// the page) beside VORN_HOST (this build), the same module, registry and
// browser; the medians and their ratio. Run through the browser tests'
// launcher, as root:
//   env BASE_HOST=OTHER/host/vorn-webapi VORN_HOST=build/host/vorn-webapi \
//     VORN_MODULE=build/libQELServerPair.so BROWSER_MODULES=build/tests/browser/node_modules \
//     CLIENTS=100 ROUNDS=31 build/tests/browser/page_browser_test bench/page/render_ab.mjs
// The other build must have the same prefix (VORN_PREFIX) as this one.
import {launchBrowser, logIn, openPage, realisticClients, Server, writeRegistry} from
  '../../tests/browser/support.mjs';

const CLIENTS = Number(process.env.CLIENTS || 10000);
const ROUNDS = Number(process.env.ROUNDS || 9);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

if (!process.env.BASE_HOST) throw new Error('BASE_HOST is not set: the vorn-webapi to compare with');
writeRegistry(realisticClients(CLIENTS));
const self = process.env.VORN_HOST;
process.env.VORN_HOST = process.env.BASE_HOST;
const base = await new Server().start();
process.env.VORN_HOST = self;
const head = await new Server().start();
const browser = await launchBrowser();
const times = {base: [], head: []};
try {
  for (let round = 0; round < ROUNDS; ++round) {
    const order = round % 2 ? [['head', head], ['base', base]] : [['base', base], ['head', head]];
    for (const [name, server] of order) {
      const page = await openPage(browser);
      await logIn(page, server);
      times[name].push(await page.evaluate(() => performance.getEntriesByName('clients-drawn')[0].startTime));
      if (page.errors.length) throw new Error(`${name}: ${page.errors.join('\n')}`);
      await page.context().close();
    }
  }
  const [b, h] = [median(times.base), median(times.head)];
  console.log(`first render at ${CLIENTS} clients, ${ROUNDS} alternating rounds: BASE_HOST ${b.toFixed(0)} ms, ` +
    `VORN_HOST ${h.toFixed(0)} ms, ratio ${(h / b).toFixed(3)}`);
} finally {
  await browser.close();
  await base.stop();
  await head.stop();
}

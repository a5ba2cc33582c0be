// What the browser tests share: servers, registries, the browser, the lock
// helper and screenshots. Run by page_browser_test (launcher.cpp), which
// puts the process in private namespaces first.
import {spawn, spawnSync} from 'node:child_process';
import {accessSync, constants, mkdirSync, mkdtempSync, readFileSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {networkInterfaces, tmpdir} from 'node:os';
import path from 'node:path';
import {once} from 'node:events';
import {after, before} from 'node:test';

const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest`);
  return value;
};

const require = createRequire(path.resolve(need('BROWSER_MODULES'), '..', 'package.json'));
const {chromium} = require('playwright-core');

export const REGISTRY = need('VORN_REGISTRY');

// ------------------------------------------------------------ registry

// Writes the registry in the multi-source layout: clients [{id, name,
// shares}], plus `free` shares that belong to no client.
export function writeRegistry(clients, free = [], file = REGISTRY) {
  const parts = ['[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n'];
  for (const c of clients) parts.push(`[CLIENTID_${c.id}]\nServerName=${c.name}\n`);
  for (const c of clients) {
    for (const share of c.shares) parts.push(`[SHARE_${share}]\nRunningID=${c.id}\nCompleteID=${c.id}\n`);
  }
  for (const share of free) parts.push(`[SHARE_${share}]\nRunningID=\nCompleteID=\n`);
  writeFileSync(file, parts.join('\n'));
}

// The clients that the registry file pairs now, read from the file itself:
// identifier -> its shared folders (those whose RunningID names it).
export function pairedInRegistry(file = REGISTRY) {
  const paired = new Map();
  const section = /^\[SHARE_(.*)\]\n(?:[^[\n].*\n)*?RunningID=(.*)$/gm;
  for (const [, share, id] of readFileSync(file, 'utf8').matchAll(section)) {
    if (!id) continue;
    if (!paired.has(id)) paired.set(id, []);
    paired.get(id).push(share);
  }
  return paired;
}

// n clients "c00001".. with names "Client 1".. and one share each.
export function manyClients(n) {
  return Array.from({length: n}, (_, i) => {
    const id = `c${String(i + 1).padStart(5, '0')}`;
    return {id, name: `Client ${i + 1}`, shares: [`share${i + 1}`]};
  });
}

// n clients as an office has them: machine identifiers of 32 hex digits,
// names of every length and script (accents, right-to-left), one to three
// shared folders. Deterministic: client i is always the same.
export function realisticClients(n) {
  const owners = ['Émile', 'Zoë', 'Anna-Lena', 'Jörg', 'Søren', 'Łucja', 'María José', 'Nguyễn Văn An',
    'فاطمة', 'יונתן', '陈伟', 'Olivia'];
  const kinds = ['MacBook Pro', 'ThinkPad X1 Carbon Gen 11', 'Desktop', 'Workstation (3rd floor, by the window)',
    'Surface', 'NAS backup target'];
  const folders = ['Documents', 'Photos', 'Projects 2026', 'Buchhaltung', 'Shared—Team', 'Música', 'scans'];
  return Array.from({length: n}, (_, i) => {
    const hex = (i * 2654435761 >>> 0).toString(16).padStart(8, '0');
    const shares = Array.from({length: 1 + (i % 3)}, (_, k) => `${folders[(i + k) % folders.length]}-${i}`);
    return {id: `${hex}${'0'.repeat(16)}${String(i).padStart(8, '0')}`,
      name: `${owners[i % owners.length]}'s ${kinds[i % kinds.length]} ${i}`, shares};
  });
}

// -------------------------------------------------------------- server

// The login address that the started `command` (serve, fleet) of `child`
// prints: [line, base URL, port, token].
function loginLine(child, command) {
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} did not start: ${err}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /log in at (http:\/\/[^/\s]+:(\d+)\/)\?token=(\S+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on('exit', (code) => reject(new Error(`${command} exited with ${code}: ${err}`)));
  });
}

// One vorn-webapi serve on a free loopback port. env: more environment for
// the server and its workers (QUOR_FAIL for a failing registry). With
// `ownRegistry`, the server runs in mount and IPC namespaces of its own in
// which the registry's directory is this.registryDir: its registry is
// this.registry, seen by no other server (writeRegistry(clients, [],
// server.registry) fills it). With `readOnlyToken`, the server has a
// read-only token too, in this.readOnlyTokenFile.
export class Server {
  constructor({env = {}, args = [], host = '127.0.0.1', ownRegistry = false, readOnlyToken = false} = {}) {
    this.host = host;
    this.dir = mkdtempSync(path.join(tmpdir(), 'serve-'));
    this.tokenFile = path.join(this.dir, 'token');
    this.env = env;
    this.args = args;
    if (readOnlyToken) {
      this.readOnlyTokenFile = path.join(this.dir, 'read-only-token');
      this.args = [...args, '--read-only-token-file', this.readOnlyTokenFile];
    }
    if (ownRegistry) {
      this.registryDir = mkdtempSync(path.join(tmpdir(), 'registry-'));
      this.registry = path.join(this.registryDir, path.basename(REGISTRY));
      writeFileSync(this.registry, '');
    }
  }

  // Starts the server, on the port it had before when it ran already.
  async start() {
    const serve = [need('VORN_HOST'), 'serve', '--module', need('VORN_MODULE'),
      '--listen', `${this.host}:${this.port || 0}`, '--token-file', this.tokenFile, ...this.args];
    // unshare runs the shell in the new namespaces, which binds the
    // directory and becomes the server: its process is the server's.
    const command = this.registryDir ? ['unshare', '--mount', '--ipc', '--propagation', 'private', 'sh', '-c',
      'mount --bind "$1" "$2" && shift 2 && exec "$@"', 'sh', this.registryDir, path.dirname(REGISTRY),
      ...serve] : serve;
    this.child = spawn(command[0], command.slice(1),
      {env: {...process.env, ...this.env}, stdio: ['ignore', 'pipe', 'pipe']});
    const login = await loginLine(this.child, 'serve');
    this.url = login[1];
    this.port = Number(login[2]);
    this.token = login[3];
    this.loginUrl = `${this.url}?token=${this.token}`;
    return this;
  }

  // A restart: same port and token, a new session (old cookies are void).
  async restart() {
    await this.stop();
    return this.start();
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    await once(this.child, 'exit');
  }

  // A call of the API with the token, for setting up and checking.
  async call(method, params = {}) {
    const body = new URLSearchParams({api: 'VORN.QEL.Server.Pair', version: '1', method});
    for (const [k, v] of Object.entries(params)) body.append(k, JSON.stringify(v));
    const answer = await fetch(`${this.url}webapi/entry.cgi`, {
      method: 'POST', body, headers: {Authorization: `Bearer ${this.token}`}});
    return answer.json();
  }
}

// ------------------------------------------------------------- console

// Whether this build's vorn-webapi has the console (vorn-webapi fleet).
export function hasConsole() {
  return spawnSync(need('VORN_HOST'), ['fleet', '--help'], {stdio: 'ignore'}).status === 0;
}

// A console (vorn-webapi fleet) over `servers` on a free loopback port:
// servers [{name, server (a Server started with its read-only token file
// given as this.readOnlyTokenFile), labels, full (false: the console gets
// the read-only token alone, the server is view-only)}], reached over plain
// HTTP on loopback, refreshed every `refresh` seconds.
export class Console {
  constructor(servers, {refresh = 1, args = []} = {}) {
    this.servers = servers;
    this.refresh = refresh;
    this.args = args;
    this.dir = mkdtempSync(path.join(tmpdir(), 'fleet-'));
    this.tokenFile = path.join(this.dir, 'token');
    this.inventory = path.join(this.dir, 'fleet.d');
    mkdirSync(this.inventory);
  }

  writeInventory() {
    const groups = this.servers.map(({name, server, labels = {}, full = true}) => ({
      targets: [`127.0.0.1:${server.port}`],
      labels: {server: name, ...labels, __scheme__: 'http', __vorn_read_token_file: server.readOnlyTokenFile,
        ...(full ? {__vorn_token_file: server.tokenFile} : {})},
    }));
    writeFileSync(path.join(this.inventory, 'servers.json'), JSON.stringify(groups, null, 2));
  }

  async start() {
    this.writeInventory();
    this.child = spawn(need('VORN_HOST'), ['fleet', '--listen', '127.0.0.1:0', '--token-file', this.tokenFile,
      '--inventory', this.inventory, '--refresh', String(this.refresh), ...this.args],
    {stdio: ['ignore', 'pipe', 'pipe']});
    const login = await loginLine(this.child, 'fleet');
    this.url = login[1];
    this.token = login[3];
    this.loginUrl = `${this.url}?token=${this.token}`;
    return this;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    await once(this.child, 'exit');
  }

  // GET of one of the console's routes with its token: the JSON answer.
  async get(route) {
    const answer = await fetch(`${this.url}${route.replace(/^\//, '')}`,
      {headers: {Authorization: `Bearer ${this.token}`}});
    return answer.json();
  }

  // Waits until every server named in `states` ({name: state}) is in that
  // state, as GET /fleet/v1/servers tells.
  async waitFor(states, timeoutMs = 60000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const {servers} = await this.get('/fleet/v1/servers');
      const now = Object.fromEntries(servers.map((s) => [s.server, s.state]));
      if (Object.entries(states).every(([name, state]) => now[name] === state)) return servers;
      if (Date.now() > until) throw new Error(`servers ${JSON.stringify(now)}, not ${JSON.stringify(states)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

// An IPv4 address of this machine other than loopback, or null. A browser
// treats a page there as not secure and sends it no Sec-Fetch-* headers.
export function outsideAddress() {
  for (const list of Object.values(networkInterfaces())) {
    for (const a of list) {
      if (a.family === 'IPv4' && !a.internal) return a.address;
    }
  }
  return null;
}

export async function startServer(options) {
  return new Server(options).start();
}

// One server and one browser for the tests of a file, on a registry that
// first holds `clients`: {server, browser} once the file's tests run.
export function serveFile(clients, free = []) {
  const shared = {};
  before(async () => {
    writeRegistry(clients, free);
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.stop();
  });
  return shared;
}

// ---------------------------------------------------------------- lock

// Takes the registry lock in a helper process; resolves to a function that
// releases it.
export async function holdLock() {
  const child = spawn(need('HOLD_LOCK'), [], {stdio: ['pipe', 'pipe', 'inherit']});
  let out = '';
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('held\n')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`hold_lock exited with ${code}`)));
  });
  return async () => {
    child.stdin.end();
    if (child.exitCode === null) await once(child, 'exit');
  };
}

// ------------------------------------------------------------- browser

function findChromium() {
  const candidates = [process.env.CHROMIUM,
    ...(process.env.PATH || '').split(':').filter(Boolean).map((dir) => path.join(dir, 'chromium'))];
  for (const candidate of candidates) {
    if (!candidate) continue;
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not there
    }
  }
  throw new Error('no chromium on PATH (Debian package chromium)');
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    // Quiet in a closed network: no background connections, no updates.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A new page (own context: own cookies) of `width` x `height` CSS pixels.
export async function openPage(browser, {width = 1280, height = 800, colorScheme = 'light'} = {}) {
  const context = await browser.newContext({viewport: {width, height}, colorScheme, hasTouch: width < 500});
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(m.text());
  });
  return page;
}

// The four looks each part of the page is tried in: wide and phone-sized,
// light and dark.
export const LOOKS = [
  {look: 'wide-light', width: 1280, height: 800, colorScheme: 'light'},
  {look: 'wide-dark', width: 1280, height: 800, colorScheme: 'dark'},
  {look: 'phone-light', width: 390, height: 844, colorScheme: 'light'},
  {look: 'phone-dark', width: 390, height: 844, colorScheme: 'dark'},
];

// Logs in through the login address and waits for the list.
export async function logIn(page, server) {
  await page.goto(server.loginUrl);
  await page.waitForSelector('body[data-state="ready"], body[data-state="empty"]');
}

// Waits until the page has finished drawing after an action or a load.
export async function settled(page) {
  await page.waitForFunction(() => !document.body.classList.contains('busy') &&
    document.body.dataset.state !== 'loading');
}

export async function screenshot(page, name, {fullPage = true} = {}) {
  const dir = need('BROWSER_ARTIFACTS');
  mkdirSync(dir, {recursive: true});
  await page.screenshot({path: path.join(dir, `${name}.png`), fullPage});
}

// Whether the page scrolls sideways (wider than its viewport).
export async function scrollsSideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
}

// The texts of column `col` ('id', 'name', 'shares') of the rows shown.
export async function column(page, col) {
  return page.$$eval(`#rows td.col-${col}`, (cells) => cells.map((td) => td.textContent));
}

export async function statusText(page) {
  return page.$eval('#status', (s) => s.innerText);
}

// The shared folders of each row shown.
export async function shareColumn(page) {
  return page.$$eval('#rows tr', (rows) => rows.map((r) =>
    [...r.querySelectorAll('.share-name')].map((s) => s.textContent)));
}

// The page on a console over many servers (vorn-webapi fleet), which
// serves it with this module instead of app.js: the strip
// of servers (each one's state and the age of its data), the banner that
// says what a partial view lacks, the merged list with its server column
// (filtered, sorted and paged by the console), the releases across
// servers, and the filters kept in the address so that a view can be
// shared and reloaded. The list, its rows, the selection, the pager, the
// status, the confirmation and the login are those of the page of one
// server (view.js, release.js, login.js); only the data comes from the
// console.
import {consoleClients, consoleServers} from './api.js';
import {$} from './dom.js';
import {describe} from './errors.js';
import {exportFile} from './export.js';
import {addressOfFilters, ageWords, agedBy, clientsQuery, filtersFromAddress, itemKey, labelChoices,
  PAGE_SIZES, serversInScope, stateWords, whyNotSelectable} from './fleet_model.js';
import {fleetRequest, runFleetRelease} from './fleet_release.js';
import {askLogin, setUpLogin} from './login.js';
import {setUpRows} from './rows.js';
import * as view from './view.js';

// The search waits this long after the last key before it asks.
const SEARCH_PAUSE_MS = 250;
// The servers' states are read again this often (the console refreshes
// its servers every 10 s by default), and the list is asked for on the
// condition that it changed.
const WATCH_MS = 10000;

const state = {
  filters: filtersFromAddress(location.hash),
  servers: [],  // the console's servers, as last read
  serversAt: 0,  // when (performance.now())
  byName: new Map(),  // server name -> its entry
  rows: [],
  total: 0,
  answer: null,  // the last page's data: {partial, missing, stale}
  tag: '',  // the ETag of that page: the view a release names
  selected: new Map(),  // itemKey -> record, across pages
  onlySelected: false,
  busy: false,
  shown: false,
  generation: 0,
  watching: false,
};

const keyOf = (client) => itemKey(client);
// Why a row cannot be released; for a read-only login, which releases
// nothing, only what its data is (a server that is not current).
const whyNot = (client) => {
  const why = whyNotSelectable(client, state.byName.get(client.server) || null);
  return why && view.isReadOnly() && why.mark === 'view only' ? null : why;
};

// ------------------------------------------------------------ address

function keepAddress(push) {
  const text = addressOfFilters(state.filters);
  const address = `${location.pathname}${text ? `#${text}` : ''}`;
  if (address === `${location.pathname}${location.hash}`) return;
  if (push) history.pushState(null, '', address);
  else history.replaceState(null, '', address);
}

// Text typed in the search box that its pause has not yet applied.
let searchTimer = 0;

// Sets the filters' controls to the filters (not the search box while its
// text waits for the pause: a list read in the meantime must not undo it).
function drawFilters() {
  if (!searchTimer) $('search').value = state.filters.query;
  $('page-size').value = String(state.filters.limit);
  for (const select of document.querySelectorAll('#label-filters select')) {
    select.value = state.filters.labels[select.dataset.label] || '';
  }
  view.drawSort(state.filters.sortBy, state.filters.direction);
}

// ------------------------------------------------------------- servers

function setServers(servers) {
  state.servers = servers;
  state.serversAt = performance.now();
  state.byName = new Map(servers.map((s) => [s.server, s]));
  drawStrip();
  drawLabelFilters();
}

// One chip per server: its state in words and a mark of its own beside the
// colour, the age of its data, and whether the console may release on it.
// A chip filters the list to its server (and back); several may be on. The
// chips of the same servers are drawn again in place: a focused chip keeps
// its focus while its age goes on.
function drawStrip() {
  const elapsed = (performance.now() - state.serversAt) / 1000;
  const on = new Set(state.filters.servers);
  const scope = new Set(serversInScope(state.servers, state.filters));
  const strip = $('strip');
  let chips = [...strip.querySelectorAll('button.chip')];
  if (chips.length !== state.servers.length || chips.some((c, i) => c.dataset.server !== state.servers[i].server)) {
    chips = state.servers.map((s) => {
      const chip = document.createElement('button');
      chip.type = 'button';
      chip.className = 'chip';
      chip.dataset.server = s.server;
      return chip;
    });
    strip.replaceChildren(...chips.map((chip) => {
      const li = document.createElement('li');
      li.append(chip);
      return li;
    }));
  }
  state.servers.forEach((s, i) => fillChip(chips[i], s, {on: on.has(s.server), out: !scope.has(s.server), elapsed}));
  const current = state.servers.filter((s) => s.state === 'current').length;
  $('strip-note').textContent = `${view.formatCount(current)} of ${view.formatCount(state.servers.length)} current`;
  $('strip-all').hidden = on.size === 0;
}

// The chip of server `s`: on (pressed), out (left out by the label
// filters: dimmed), `elapsed` seconds since `s` was read.
function fillChip(chip, s, {on, out, elapsed}) {
  chip.dataset.state = s.state;
  chip.setAttribute('aria-pressed', String(on));
  chip.classList.toggle('out', out);
  const mark = document.createElement('span');
  mark.className = 'chip-mark';
  mark.setAttribute('aria-hidden', 'true');
  const name = document.createElement('bdi');
  name.className = 'chip-name';
  name.textContent = s.server;
  const words = document.createElement('span');
  words.className = 'chip-state';
  words.textContent = stateWords(s.state);
  const age = document.createElement('span');
  age.className = 'chip-age';
  age.textContent = ageWords(agedBy(s.age, elapsed));
  chip.replaceChildren(mark, name, words, age);
  // How many clients its data holds; a server without data has no count,
  // never none.
  const counted = typeof s.clients === 'number' && typeof s.age === 'number' && s.age >= 0;
  if (counted) {
    const clients = document.createElement('span');
    clients.className = 'chip-clients';
    clients.textContent = `${view.formatCount(s.clients)} ${s.clients === 1 ? 'client' : 'clients'}`;
    chip.append(clients);
  }
  if (!s.can_release && s.state === 'current') {
    const only = document.createElement('span');
    only.className = 'chip-only';
    only.textContent = 'view only';
    chip.append(only);
  }
  // Its name read out as its parts are seen, with their pauses.
  chip.setAttribute('aria-label', `${s.server}: ${stateWords(s.state)}, ${age.textContent}` +
    `${counted ? `, ${view.formatCount(s.clients)} ${s.clients === 1 ? 'client' : 'clients'}` : ''}` +
    `${!s.can_release && s.state === 'current' ? ', view only' : ''}`);
  chip.title = [s.error ? `Last error: ${s.error}` : '',
    on ? 'Shown alone with the others pressed; press to show it no more.' :
      'Press to show this server\'s clients alone.'].filter(Boolean).join('\n');
}

// A select per label of the servers (site, role...): "any", or one value.
function drawLabelFilters() {
  const box = $('label-filters');
  const choices = labelChoices(state.servers);
  // A label of the address that no server has any more is kept, so that
  // the view it names stays what it was.
  for (const [name, value] of Object.entries(state.filters.labels)) {
    const found = choices.find(([n]) => n === name);
    if (!found) choices.push([name, [value]]);
    else if (!found[1].includes(value)) found[1].push(value);
  }
  // Drawn again only when they change: a select in use keeps its focus.
  const drawn = JSON.stringify(choices);
  if (box.dataset.drawn === drawn) return;
  box.dataset.drawn = drawn;
  const fields = choices.map(([name, values]) => {
    const field = document.createElement('div');
    field.className = 'field label-filter';
    const id = `label-${[...name].map((c) => c.codePointAt(0).toString(16)).join('-')}`;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = name;
    const select = document.createElement('select');
    select.id = id;
    select.dataset.label = name;
    const any = new Option('any', '');
    select.append(any, ...values.map((v) => new Option(v, v)));
    select.value = state.filters.labels[name] || '';
    field.append(label, select);
    return field;
  });
  box.replaceChildren(...fields);
  box.hidden = fields.length === 0;
}

// What the view lacks: the servers without data (their clients are not
// counted, never as none) and those whose rows are not current.
function drawPartial() {
  const answer = state.answer;
  const missing = (answer && answer.missing) || [];
  const stale = (answer && Array.isArray(answer.stale)) ? answer.stale :
    [...new Set(state.rows.filter((c) => c.stale).map((c) => c.server))];
  const partial = !!(answer && (answer.partial || missing.length || stale.length));
  $('partial').hidden = !partial;
  document.body.classList.toggle('partial-view', partial);
  if (!partial) return;
  const names = (list) => view.joinWords(list.map(view.isolate));
  const lines = [];
  if (missing.length) {
    lines.push(`No data from ${names(missing)}: ${missing.length === 1 ? 'its' : 'their'} clients are missing ` +
      'from this list, not counted as none.');
  }
  if (stale.length) {
    lines.push(`Not current: ${names(stale)}; ${stale.length === 1 ? 'its' : 'their'} rows are shown as last read ` +
      'and cannot be released.');
  }
  // Drawn again only when it says something else: it is read out then.
  const said = JSON.stringify([missing, stale, missing.concat(stale).map((n) => {
    const s = state.byName.get(n);
    return s ? [s.state, s.error] : null;
  })]);
  if ($('partial').dataset.said === said) return;
  $('partial').dataset.said = said;
  const head = document.createElement('strong');
  head.textContent = 'Partial view.';
  const rest = document.createElement('span');
  view.fillText(rest, lines.join(' '));
  $('partial-text').replaceChildren(head, ' ', rest);
  const items = [...missing, ...stale.filter((s) => !missing.includes(s))].map((name) => {
    const s = state.byName.get(name);
    const li = document.createElement('li');
    // The age is the chip's, which goes on.
    view.fillText(li, s ? `${view.isolate(name)}: ${stateWords(s.state)}` +
      (s.error ? ` — ${view.isolate(s.error)}` : '') : `${view.isolate(name)}: not in the inventory`);
    return li;
  });
  $('partial-list').replaceChildren(...items);
}

// -------------------------------------------------------------- list

function summary() {
  const sort = view.sortName(state.filters.sortBy, state.filters.direction);
  const n = state.total;
  const clients = `${view.formatCount(n)} ${n === 1 ? 'client' : 'clients'}`;
  const scope = serversInScope(state.servers, state.filters);
  const servers = scope.length <= 3 ? view.joinWords(scope.map(view.isolate)) || 'no server' :
    `${view.formatCount(scope.length)} servers`;
  const partial = $('partial').hidden ? '' : ' The view is partial: see above.';
  if (state.onlySelected) return `The ${clients} selected alone, sorted by server.`;
  if (state.filters.query) {
    return `${clients} on ${servers} ${n === 1 ? 'matches' : 'match'} “${view.isolate(state.filters.query)}”, ` +
      `sorted ${sort}.${partial}`;
  }
  return `${clients} paired on ${servers}, sorted ${sort}.${partial}`;
}

function filtered() {
  const f = state.filters;
  return f.query || f.servers.length || Object.keys(f.labels).length;
}

function drawEmpty() {
  const empty = state.total === 0;
  view.drawEmpty(empty ? state.filters.query : null);
  if (!empty) return;
  $('clear-search').hidden = true;
  $('clear-filters').hidden = !filtered();
  if (filtered()) {
    $('empty-title').textContent = 'No client matches';
    $('empty-text').textContent = 'No client of the servers in view matches the filters; a search ignores letter ' +
      'case.';
  } else {
    $('empty-title').textContent = 'No paired clients';
    $('empty-text').textContent = $('partial').hidden ? 'No server of this console has a paired client.' :
      'The servers with data have no paired client; the others are named above.';
  }
}

// The rows of the selection alone, by server and identifier, paged here.
function selectedPage() {
  const all = [...state.selected.values()].sort((a, b) => (a.server < b.server ? -1 : a.server > b.server ? 1 :
    a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const f = state.filters;
  if (f.offset >= all.length) f.offset = Math.max(0, Math.floor((all.length - 1) / f.limit) * f.limit);
  return {rows: all.slice(f.offset, f.offset + f.limit), total: all.length};
}

// Asks the console for the page that the filters name and its count, and
// draws it. quiet: the status keeps its text (the outcome of a release).
async function load({quiet = false, top = false} = {}) {
  quiet = quiet || state.busy;
  const generation = ++state.generation;
  $('clients').setAttribute('aria-busy', 'true');
  document.body.dataset.state = 'loading';
  if (!quiet) view.setStatus('busy', 'Loading the paired clients of every server...');
  let page;
  let count;
  try {
    [page, count] = await Promise.all([consoleClients(clientsQuery(state.filters)),
      consoleClients(clientsQuery(state.filters, {count: true})), readServers()]);
  } catch (e) {
    if (generation !== state.generation) return;
    showFailure(e);
    return;
  }
  if (generation !== state.generation) return;
  state.answer = page.data;
  state.tag = page.tag;
  const total = Number(count.data.total);
  state.total = Number.isInteger(total) ? total : page.data.clients.length;
  state.rows = page.data.clients;
  if (state.rows.length === 0 && state.filters.offset > 0 && state.total > 0) {
    // Fewer match than before: the last page there is.
    state.filters.offset = Math.floor((state.total - 1) / state.filters.limit) * state.filters.limit;
    keepAddress(false);
    load({quiet, top});
    return;
  }
  if (state.onlySelected && state.selected.size === 0) state.onlySelected = false;
  if (state.onlySelected) Object.assign(state, selectedPage());
  $('changed').hidden = true;
  draw({quiet, top});
}

function draw({quiet = false, top = false} = {}) {
  view.showLogin('');
  drawFilters();
  drawStrip();
  drawPartial();
  view.drawRows(state.rows, state.selected, state.busy, {keyOf, whyNot});
  drawSelection();
  const f = state.filters;
  view.drawPager({offset: f.offset, limit: f.limit, total: state.total, shown: state.rows.length});
  drawEmpty();
  view.drawnList(state.total, state.selected.size, state.onlySelected);
  if (!quiet) view.setStatus('', summary());
  keepAddress(false);
  if (top) view.toListTop();
  state.shown = true;
  performance.mark('fleet-drawn');
}

async function readServers() {
  setServers(await consoleServers());
}

function showFailure(error) {
  const d = describe(error);
  $('clients').setAttribute('aria-busy', 'false');
  if (d.login) {
    askLogin({ended: state.shown, what: 'console'});
    return;
  }
  document.body.dataset.state = 'error';
  view.setStatus('error', `The console's list of paired clients could not be read${view.codeNote(d)}.`, d.meaning,
    d.next);
}

// ------------------------------------------------------------ watching

// What of the servers decides which rows may be released.
const releasable = () => JSON.stringify(state.servers.map((s) => [s.server, s.state, s.can_release]));

// Now and then the servers' states are read again (the strip follows them
// at once; a server that became current or left it redraws the list, whose
// rows it decides may be released), and the list is asked for on the
// condition that it changed: a list that did is offered, not drawn over
// the rows the administrator looks at.
async function watch() {
  if (state.busy || state.watching || !state.shown || document.visibilityState !== 'visible') return;
  if (document.body.dataset.state === 'login') return;
  state.watching = true;
  const generation = state.generation;
  try {
    const before = releasable();
    await readServers();
    if (releasable() !== before && generation === state.generation && !state.busy) {
      const focused = document.activeElement && document.activeElement.closest('#rows tr[data-id]');
      const at = focused ? {id: focused.dataset.id, index: [...$('rows').rows].indexOf(focused),
        kind: document.activeElement.matches('input.select') ? 'select' :
          document.activeElement.matches('button.release') ? 'release' : 'end'} : null;
      await load({quiet: true});
      if (at) view.focusRow(at.id, at.index, at.kind);
      return;
    }
    if (state.onlySelected) return;
    const again = await consoleClients(clientsQuery(state.filters), state.tag);
    if (generation !== state.generation || again.unchanged) return;
    $('changed').hidden = false;
    $('changed-text').textContent = 'The list changed on the console since it was read: a server\'s clients or ' +
      'state changed.';
  } catch {
    // The next look tries again; the view shown stays as it is.
  } finally {
    state.watching = false;
    drawStrip();
    performance.mark('fleet-watched');
  }
}

// ----------------------------------------------------------- selection

function drawSelection() {
  view.drawSelection(state.selected, state.busy, {matches: 0, selectedMatches: 0, onlySelected: state.onlySelected});
}

function setBusy(busy) {
  state.busy = busy;
  document.body.classList.toggle('busy', busy);
  view.setActionsDisabled(busy, state.selected.size);
  for (const chip of document.querySelectorAll('#strip button, #label-filters select')) chip.disabled = busy;
  if (!busy) drawSelection();
}

const ui = {
  setBusy,
  setStatus: view.setStatus,
  view: () => state.tag,
  host: () => $('host').textContent,
  // A retry names the view as it is now: the one of the outcome may be of a
  // server that was not current then.
  retry: async (request) => {
    await load({quiet: true});
    act(request);
  },
};

// Runs `request`, then reads the list again (a new view, with its tag)
// with the outcome left in the status; the released leave the selection,
// the others stay selected for a retry.
async function act(request, anchor = null) {
  if (state.busy) return;
  const outcome = await runFleetRelease(request, ui);
  if (!outcome.done) {
    if (anchor) view.focusRow(anchor.id, anchor.index, anchor.kind);
    return;
  }
  for (const key of outcome.released) state.selected.delete(key);
  if (outcome.failure && outcome.failure.login) {
    showFailure({kind: 'code', code: outcome.failure.code});
    return;
  }
  await load({quiet: true});
  if (anchor) view.focusRow(anchor.id, anchor.index, anchor.kind);
}

// ------------------------------------------------------------ controls

function setFilters(change, {push = true} = {}) {
  Object.assign(state.filters, change);
  state.filters.offset = change.offset ?? 0;
  state.onlySelected = false;
  keepAddress(push);
  load({top: change.offset !== undefined});
}

function setUpControls() {
  $('strip').addEventListener('click', (event) => {
    const chip = event.target.closest('button.chip');
    if (!chip || chip.disabled) return;
    const on = new Set(state.filters.servers);
    if (on.has(chip.dataset.server)) on.delete(chip.dataset.server);
    else on.add(chip.dataset.server);
    setFilters({servers: [...on].sort()});
  });
  $('strip-all').addEventListener('click', () => setFilters({servers: []}));
  $('label-filters').addEventListener('change', (event) => {
    const select = event.target.closest('select');
    if (!select) return;
    const labels = {...state.filters.labels};
    if (select.value) labels[select.dataset.label] = select.value;
    else delete labels[select.dataset.label];
    setFilters({labels});
  });

  setUpRows({
    rows: () => state.rows,
    keyOf,
    selectable: (client) => !whyNot(client),
    selected: state.selected,
    drawSelection,
    end: (client, anchor) => act(fleetRequest([client], '', ui.view), anchor),
    release: (client, share, anchor) => act(fleetRequest([client], share, ui.view), anchor),
    cleared: () => {
      if (state.onlySelected) showSelected(false);
      else drawSelection();
    },
  });
  $('show-selected').addEventListener('click', () => showSelected(!state.onlySelected));
  $('end-selected').addEventListener('click', () => {
    const clients = [...state.selected.values()];
    if (clients.length === 0) return;
    const first = state.rows.findIndex((c) => state.selected.has(keyOf(c)));
    act(fleetRequest(clients, '', ui.view), {id: clients[0].id, index: Math.max(0, first), kind: 'select'});
  });

  for (const th of document.querySelectorAll('th[data-sort]')) {
    th.querySelector('button').addEventListener('click', () => {
      const key = th.dataset.sort;
      const f = state.filters;
      setFilters({direction: f.sortBy === key && f.direction === 'asc' ? 'desc' : 'asc', sortBy: key});
    });
  }
  const turnPage = (offset) => {
    state.filters.offset = offset;
    keepAddress(true);
    if (state.onlySelected) {
      Object.assign(state, selectedPage());
      draw({top: true});
    } else {
      load({top: true});
    }
  };
  $('prev').addEventListener('click', () => turnPage(Math.max(0, state.filters.offset - state.filters.limit)));
  $('next').addEventListener('click', () => turnPage(state.filters.offset + state.filters.limit));
  $('page-size').addEventListener('change', () => {
    const limit = Number($('page-size').value);
    setFilters({limit, offset: Math.floor(state.filters.offset / limit) * limit});
  });
  $('reload').addEventListener('click', () => load());
  $('show-changes').addEventListener('click', () => {
    $('list-top').focus({preventScroll: true});
    load();
  });

  $('search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      searchTimer = 0;
      const query = $('search').value.trim();
      if (query !== state.filters.query) setFilters({query}, {push: false});
    }, SEARCH_PAUSE_MS);
  });
  $('clear-filters').addEventListener('click', () => {
    clearTimeout(searchTimer);
    searchTimer = 0;
    setFilters({query: '', servers: [], labels: {}});
    $('search').focus();
  });
  // An export holds every client that the filters match, read at once.
  for (const [button, format] of [['export-csv', 'csv'], ['export-json', 'json']]) {
    $(button).addEventListener('click', async () => {
      view.setStatus('busy', 'Reading every client that the filters match...');
      let all;
      try {
        all = (await consoleClients(clientsQuery(state.filters, {all: true}))).data.clients;
      } catch (e) {
        const d = describe(e);
        view.setStatus('error', `The list could not be read for the export${view.codeNote(d)}.`, d.meaning, d.next);
        return;
      }
      const name = exportFile(format, all, $('host').textContent,
        {query: state.filters.query, plain: $('csv-plain').checked});
      const n = all.length;
      view.setStatus($('partial').hidden ? 'ok' : 'warn',
        `Exported ${view.formatCount(n)} ${n === 1 ? 'client' : 'clients'} as ${view.isolate(name)}, sorted ` +
        `${view.sortName(state.filters.sortBy, state.filters.direction)}.`,
        $('partial').hidden ? '' : {aside: 'The view is partial: the file lacks the clients of the servers without ' +
          'data.'});
    });
  }

  // Back, forward or an edited address: show the view it names.
  const showAddress = () => {
    const wanted = filtersFromAddress(location.hash);
    if (addressOfFilters(wanted) === addressOfFilters(state.filters)) return;
    state.filters = wanted;
    state.onlySelected = false;
    load();
  };
  window.addEventListener('popstate', showAddress);
  window.addEventListener('hashchange', showAddress);
  setInterval(watch, WATCH_MS);
  document.addEventListener('visibilitychange', watch);
  // The ages in the strip go on between two reads.
  setInterval(() => {
    if (state.servers.length) drawStrip();
  }, 5000);
}

function showSelected(only) {
  state.onlySelected = only;
  state.filters.offset = 0;
  if (only) {
    Object.assign(state, selectedPage());
    draw({top: true});
  } else {
    load({top: true});
  }
}

// ------------------------------------------------------------- start

// The page's words for a console: what it lists and where from.
function drawConsole() {
  document.body.classList.add('console');
  $('fleet').hidden = false;
  for (const el of document.querySelectorAll('#clients .col-server')) el.hidden = false;
  $('activity-toggle').hidden = true;
  const host = $('host').textContent;
  $('title').replaceChildren('Paired clients ', Object.assign(document.createElement('span'),
    {className: 'on', textContent: 'across the servers of'}), ' ', $('host'));
  document.title = `${host} · Paired clients across servers`;
  $('lead').textContent = 'Client machines that synchronise shared folders to the storage servers of this ' +
    'console, as each server last answered it. Ending a pairing releases the client\'s folders on its server; it ' +
    'can pair again later.';
  const readOnly = $('read-only').querySelector('p');
  readOnly.replaceChildren(Object.assign(document.createElement('strong'), {textContent: 'This login may only read.'}),
    ' It was made with the console\'s read-only token: the page lists and exports the paired clients of every ' +
    'server but cannot end pairings. To end pairings, log in with the console\'s token.');
  $('search-label').textContent = 'Search by server, identifier, name or shared folder';
  $('search').placeholder = 'Server, identifier, name or shared folder';
  $('clients-caption').textContent = 'Paired clients of every server; the column headers of server, name and ' +
    'identifier sort the list.';
  // The page sizes are those the console's address knows.
  for (const option of $('page-size').options) option.hidden = !PAGE_SIZES.includes(Number(option.value));
}

// The page starts on a console (the console serves it with this module).
drawConsole();
setUpControls();
setUpLogin(() => load());
view.setAccess(['full', 'read-only'].includes(document.body.dataset.access) ? document.body.dataset.access : 'none');
drawFilters();
if (document.body.dataset.access === 'none') askLogin({what: 'console'});
else load();

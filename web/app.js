// The page of paired clients: the list (read once, then sorted, paged and
// searched in the page), the actions that end pairings, the login form and
// the export. What the list shows (order, page, page size, search) is kept
// in the address, so that reload, back and forward show it again.
import {showActivity} from './activity.js';
import {listClients, listIfChanged} from './api.js';
import {$} from './dom.js';
import {describe} from './errors.js';
import {exportFile} from './export.js';
import {askLogin, setUpLogin} from './login.js';
import {byName, fold, sortInSlices} from './order.js';
import {clientsRequest, runRelease, shareRequest} from './release.js';
import {setUpRows} from './rows.js';
import * as view from './view.js';

// The search waits this long after the last key before it filters.
const SEARCH_PAUSE_MS = 150;

const state = {
  sortBy: 'id',
  direction: 'asc',
  offset: 0,
  limit: Number($('page-size').value),
  query: '',
  total: 0,
  rows: [],
  // The latest read of every client: {snapshot}, snapshot the promise of
  // {clients, tag, orders} (clients in the API's order of identifiers, tag
  // the answer's ETag, orders the other orders, made when first needed).
  // The orders, the count, the pages and the searches are cut from it; the
  // list is read again at a reload, and an action changes it by what the
  // action did.
  reading: null,
  matches: [],  // every client of the current search, in order
  selected: new Map(),  // id -> record, across pages
  onlySelected: false,  // the list shows the selected clients alone (no search then)
  names: new Map(),  // id -> name of every client seen in this page's reads, for the activity view
  selectionOf: null,  // the snapshot that the selection was last checked against
  busy: false,
  newer: null,  // a read that differs from the one shown, waiting for the administrator
  watching: false,  // a look for changes runs
  shown: false,  // whether a list was ever drawn: a login after that is of a session that ended
  generation: 0,  // of the latest load; an older answer is dropped
};

const SORTS = ['id', 'name'];
const PAGE_SIZES = [...$('page-size').options].map((o) => Number(o.value));

// The view that the address names: #sort=name&dir=desc&page=2&size=50&q=text,
// each part optional (the defaults are left out); anything else reads as
// the default.
function fromAddress() {
  const fields = new URLSearchParams(location.hash.slice(1));
  const size = Number(fields.get('size'));
  const page = Number(fields.get('page'));
  const wanted = {
    sortBy: SORTS.includes(fields.get('sort')) ? fields.get('sort') : 'id',
    direction: fields.get('dir') === 'desc' ? 'desc' : 'asc',
    limit: PAGE_SIZES.includes(size) ? size : 25,
    query: (fields.get('q') || '').trim(),
  };
  wanted.offset = Number.isInteger(page) && page > 1 ? (page - 1) * wanted.limit : 0;
  return wanted;
}

function addressOf() {
  const fields = new URLSearchParams();
  if (state.sortBy !== 'id') fields.set('sort', state.sortBy);
  if (state.direction !== 'asc') fields.set('dir', state.direction);
  const page = Math.floor(state.offset / state.limit) + 1;
  if (page > 1) fields.set('page', String(page));
  if (state.limit !== 25) fields.set('size', String(state.limit));
  if (state.query) fields.set('q', state.query);
  const text = fields.toString();
  return `${location.pathname}${text ? `#${text}` : ''}`;
}

// Writes the current view into the address: a new history entry (`push`)
// for a change of order, page or page size, the same entry for a search.
function keepAddress(push) {
  const address = addressOf();
  if (address === `${location.pathname}${location.hash}`) return;
  if (push) history.pushState(null, '', address);
  else history.replaceState(null, '', address);
}

// The text a search looks in, of each record, made when first needed.
const searchKeys = new WeakMap();
function searchKey(client) {
  let key = searchKeys.get(client);
  if (key === undefined) {
    key = fold(`${client.id}\n${client.name || ''}\n${view.sharesOf(client).join('\n')}`);
    searchKeys.set(client, key);
  }
  return key;
}

function snapshotOf({clients, tag}) {
  for (const client of clients) if (client.name) state.names.set(client.id, client.name);
  return {clients, tag, orders: new Map()};
}

// The order by name of `snapshot`, made once (a promise): sorted in slices
// that leave the page free; a release meanwhile is applied to it after.
function nameOrder(snapshot) {
  if (!snapshot.naming) {
    const start = performance.now();
    const clients = snapshot.clients;
    snapshot.naming = sortInSlices(clients, byName).then((sorted) => {
      performance.measure('sorted-by-name', {start});
      if (snapshot.clients !== clients) {
        const now = new Map(snapshot.clients.map((c) => [c.id, c]));
        sorted = sorted.filter((c) => now.has(c.id)).map((c) => now.get(c.id));
      }
      snapshot.orders.set('name asc', sorted);
    });
  }
  return snapshot.naming;
}

// The clients of `snapshot` sorted by `sortBy` in `direction`: the API's
// order of identifiers as it is, the others made once per read and kept
// (by name only once nameOrder has made it).
function ordered(snapshot, sortBy = state.sortBy, direction = state.direction) {
  const key = `${sortBy} ${direction}`;
  let list = snapshot.orders.get(key);
  if (list) return list;
  if (sortBy === 'name' && direction === 'asc') {
    // Not made yet (a caller that did not wait for nameOrder): made here.
    list = [...snapshot.clients].sort(byName);
    snapshot.orders.set(key, list);
    return list;
  }
  list = direction === 'desc' ? [...ordered(snapshot, sortBy, 'asc')].reverse() : snapshot.clients;
  snapshot.orders.set(key, list);
  return list;
}

// The order by name made while the page waits for the administrator, so
// that a click on its header only draws.
function sortAhead(snapshot) {
  const idle = window.requestIdleCallback || ((f) => setTimeout(f, 50));
  idle(() => nameOrder(snapshot));
}

// What an action did, in the list as read: the clients `gone` leave it (and
// the selection), those `updated` have their new records. Every order kept
// follows, so that nothing is sorted again; the change watch compares the
// next answer with this list.
function applyChanges(snapshot, {gone, updated}) {
  if (gone.size === 0 && updated.size === 0) return;
  const change = (list) => {
    const out = [];
    for (const client of list) {
      if (gone.has(client.id)) continue;
      out.push(updated.get(client.id) || client);
    }
    return out;
  };
  const changed = new Map();
  snapshot.clients = change(snapshot.clients);
  for (const [key, list] of snapshot.orders) {
    changed.set(key, key === 'id asc' ? snapshot.clients : change(list));
  }
  snapshot.orders = changed;
  for (const id of gone) state.selected.delete(id);
  for (const [id, record] of updated) if (state.selected.has(id)) state.selected.set(id, record);
}

// Every client: the latest read, or with `read` a new one, a single "list".
// A draw that comes while a read runs waits for it; a failed read is not
// kept.
function everyClient(read) {
  const last = state.reading;
  if (!read && last) return last.snapshot;
  const reading = {snapshot: listClients().then((answer) => {
    const snapshot = snapshotOf(answer);
    sortAhead(snapshot);
    return snapshot;
  })};
  showChanged(null);
  reading.snapshot.catch(() => {
    if (state.reading === reading) state.reading = null;
  });
  state.reading = reading;
  return reading.snapshot;
}

// The page of the snapshot (or of its matches while searching) at the
// current offset. An offset past the end (clients went, fewer match) moves
// to the last page there is.
function pageOf(snapshot) {
  let shown = ordered(snapshot);
  if (state.selected.size === 0) state.onlySelected = false;  // the last of them went
  if (state.onlySelected) {
    shown = shown.filter((client) => state.selected.has(client.id));
  } else if (state.query) {
    const query = fold(state.query);
    shown = shown.filter((client) => searchKey(client).includes(query));
  }
  if (state.offset >= shown.length) {
    state.offset = Math.max(0, Math.floor((shown.length - 1) / state.limit) * state.limit);
  }
  return {matches: shown, total: shown.length, rows: shown.slice(state.offset, state.offset + state.limit)};
}

// After a new read, the selection holds the clients that are still there,
// with their records as read now: a client whose pairing ended leaves it,
// one that a failed release kept stays selected for the retry.
function checkSelection(snapshot) {
  if (state.selectionOf === snapshot) return;
  state.selectionOf = snapshot;
  if (state.selected.size === 0) return;
  const kept = new Map();
  for (const client of snapshot.clients) {
    if (state.selected.has(client.id)) kept.set(client.id, client);
  }
  state.selected = kept;
}

function drawSelection() {
  let selectedMatches = 0;
  if (state.selected.size > 0) {
    for (const client of state.matches) if (state.selected.has(client.id)) ++selectedMatches;
  }
  view.drawSelection(state.selected, state.busy,
    {matches: state.matches.length, selectedMatches, onlySelected: state.onlySelected});
}

function summary() {
  const sort = view.sortName(state.sortBy, state.direction);
  if (state.onlySelected) {
    return `The ${view.formatCount(state.total)} selected ${state.total === 1 ? 'client' : 'clients'} alone, ` +
      `sorted ${sort}.`;
  }
  if (state.query) {
    if (state.total === 0) return `No client has “${view.isolate(state.query)}” in its identifier, name or shared folders.`;
    return `${view.formatCount(state.total)} ${state.total === 1 ? 'client matches' : 'clients match'} ` +
      `“${view.isolate(state.query)}”, sorted ${sort}.`;
  }
  if (state.total === 0) {
    return 'No paired clients.';
  }
  return `${view.formatCount(state.total)} paired ${state.total === 1 ? 'client' : 'clients'}, sorted ${sort}.`;
}

// Draws the current page, reading the list first when `read` is set or
// there is none yet. quiet: keep the status text (the account of
// an action stays readable, and so does the progress of one that runs).
// top: the view and the focus go to the top of the
// table (after a change of page).
async function load({quiet = false, read = false, top = false} = {}) {
  quiet = quiet || state.busy;
  const generation = ++state.generation;
  const scroll = [window.scrollX, window.scrollY];
  $('clients').setAttribute('aria-busy', 'true');
  document.body.dataset.state = 'loading';
  if (!quiet) view.setStatus('busy', 'Loading the paired clients...');
  let snapshot;
  try {
    snapshot = await everyClient(read);
  } catch (e) {
    if (generation !== state.generation) return;
    showFailure(e);
    return;
  }
  if (generation !== state.generation) return;
  if (state.sortBy === 'name') {
    await nameOrder(snapshot);
    if (generation !== state.generation) return;
  }
  checkSelection(snapshot);
  const page = pageOf(snapshot);
  state.matches = page.matches;
  state.total = page.total;
  state.rows = page.rows;
  view.showLogin('');
  view.drawSort(state.sortBy, state.direction);
  view.drawRows(state.rows, state.selected, state.busy);
  drawSelection();
  view.drawPager({offset: state.offset, limit: state.limit, total: state.total, shown: state.rows.length});
  view.drawEmpty(state.total === 0 ? state.query : null);
  view.drawnList(state.total, state.selected.size, state.onlySelected);
  if (!quiet) view.setStatus('', summary());
  keepAddress(false);
  if (top) {
    view.toListTop();
  } else {
    window.scrollTo(scroll[0], scroll[1]);
  }
  state.shown = true;
  performance.mark('clients-drawn');
}

function showFailure(error) {
  const d = describe(error);
  $('clients').setAttribute('aria-busy', 'false');
  if (d.login) {
    askLogin({ended: state.shown});
    return;
  }
  document.body.dataset.state = 'error';
  view.setStatus('error', `The list of paired clients could not be read${view.codeNote(d)}.`, d.meaning, d.next);
}

// Changes by others: now and then (and when the page is shown again) the
// list is asked for again on the condition that it changed, which costs the
// server nothing while it has not. A list that differs is kept and offered;
// showing it keeps the page, the search, the selection and the scroll.
const WATCH_MS = 20000;

function showChanged(newer) {
  state.newer = newer;
  $('changed').hidden = !newer;
  if (!newer) return;
  const now = newer.snapshot.clients.length;
  $('changed-text').textContent = 'The registry was changed by another program or session since this list was ' +
    `read: ${view.formatCount(now)} paired ${now === 1 ? 'client' : 'clients'} now.`;
}

async function lookForChanges() {
  const reading = state.reading;
  if (!reading || state.busy || state.watching || document.visibilityState !== 'visible') return;
  let shown;
  try {
    shown = await reading.snapshot;
  } catch {
    return;
  }
  state.watching = true;
  let newer;
  try {
    newer = await listIfChanged((state.newer && state.newer.reading === reading ? state.newer.snapshot : shown).tag);
  } catch {
    return;  // the next look tries again; the list shown stays as it is
  } finally {
    state.watching = false;
    performance.mark('changes-looked');
  }
  if (!newer || state.reading !== reading) return;
  if (JSON.stringify(newer.clients) === JSON.stringify(shown.clients)) {
    shown.tag = newer.tag;
    if (state.newer) showChanged(null);
    return;
  }
  showChanged({reading, snapshot: snapshotOf(newer)});
}

setInterval(lookForChanges, WATCH_MS);
document.addEventListener('visibilitychange', lookForChanges);

$('show-changes').addEventListener('click', () => {
  const newer = state.newer;
  if (!newer || state.reading !== newer.reading) return;
  state.reading = {snapshot: Promise.resolve(newer.snapshot)};
  sortAhead(newer.snapshot);
  showChanged(null);
  $('list-top').focus({preventScroll: true});
  load();
});

function setBusy(busy) {
  state.busy = busy;
  document.body.classList.toggle('busy', busy);
  view.setActionsDisabled(busy, state.selected.size);
  if (!busy) drawSelection();
}

// The list as shown changes by what a release did, batch by batch, with no
// read of it: the change watch brings in what others changed.
async function showReleased(changes) {
  const reading = state.reading;
  if (!reading) return;
  let snapshot;
  try {
    snapshot = await reading.snapshot;
  } catch {
    return;
  }
  if (state.reading !== reading) return;
  applyChanges(snapshot, changes);
  if (state.newer) {
    // A newer read waiting to be shown lacks nothing of this: it was read
    // before or holds the release already.
    applyChanges(state.newer.snapshot, changes);
  }
  await load({quiet: true});
}

const ui = {
  setBusy,
  setStatus: view.setStatus,
  progressed: showReleased,
  host: () => $('host').textContent,
  retry: (clients) => {
    const first = state.rows.findIndex((c) => clients.some((r) => r.id === c.id));
    act(clientsRequest(clients), {id: clients[0].id, index: Math.max(0, first), kind: 'select'});
  },
};

// Runs `request`, then draws the list as the release left it and puts the
// focus back on the row of the anchor (or its neighbour) where that row
// stood on the screen.
async function act(request, anchor) {
  if (state.busy) return;
  const top = view.rowTop(anchor.id);
  const outcome = await runRelease(request, ui);
  if (!outcome.done) {
    view.focusRow(anchor.id, anchor.index, anchor.kind);
    return;
  }
  if (outcome.failure && outcome.failure.login) {
    showFailure({kind: 'code', code: outcome.failure.code});
    return;
  }
  await showReleased(outcome);
  view.focusRow(anchor.id, anchor.index, anchor.kind, top);
}

// state.selected is read when the rows ask for it: a new read replaces it.
setUpRows({
  rows: () => state.rows,
  keyOf: (client) => client.id,
  selectable: () => true,
  get selected() {
    return state.selected;
  },
  drawSelection,
  end: (client, anchor) => act(clientsRequest([client]), anchor),
  release: (client, share, anchor) => act(shareRequest(client, share), anchor),
  cleared: () => {
    if (state.onlySelected) showSelected(false);
    else drawSelection();
  },
});

$('select-matching').addEventListener('click', () => {
  for (const client of state.matches) state.selected.set(client.id, client);
  for (const box of document.querySelectorAll('#rows input.select')) box.checked = true;
  drawSelection();
});

// Shows the selected clients alone (`only`; the search is left), or every
// client again: read from the list the page holds, with no request.
function showSelected(only) {
  state.onlySelected = only;
  state.offset = 0;
  if (only && state.query) {
    clearTimeout(searchTimer);
    state.query = '';
    $('search').value = '';
  }
  load({top: true});
}
$('show-selected').addEventListener('click', () => showSelected(!state.onlySelected));

$('end-selected').addEventListener('click', () => {
  const clients = [...state.selected.values()];
  if (clients.length === 0) return;
  const first = state.rows.findIndex((c) => state.selected.has(c.id));
  act(clientsRequest(clients), {id: clients[0].id, index: Math.max(0, first), kind: 'select'});
});

for (const th of document.querySelectorAll('th[data-sort]')) {
  th.querySelector('button').addEventListener('click', () => {
    const key = th.dataset.sort;
    state.direction = state.sortBy === key && state.direction === 'asc' ? 'desc' : 'asc';
    state.sortBy = key;
    state.offset = 0;
    keepAddress(true);
    load();
  });
}

function turnPage(offset) {
  state.offset = offset;
  keepAddress(true);
  load({top: true});
}

$('prev').addEventListener('click', () => turnPage(Math.max(0, state.offset - state.limit)));
$('next').addEventListener('click', () => turnPage(state.offset + state.limit));
$('page-size').addEventListener('change', () => {
  state.limit = Number($('page-size').value);
  state.offset = Math.floor(state.offset / state.limit) * state.limit;
  keepAddress(true);
  load();
});
$('reload').addEventListener('click', () => load({read: true}));

function setQuery(query) {
  clearTimeout(searchTimer);
  if (query === state.query && !state.onlySelected) return;
  performance.mark('search-start');
  state.onlySelected = false;
  state.query = query;
  state.offset = 0;
  load();
}

let searchTimer = 0;
$('search').addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => setQuery($('search').value.trim()), SEARCH_PAUSE_MS);
});
$('clear-search').addEventListener('click', () => {
  $('search').value = '';
  setQuery('');
  $('search').focus();
});

for (const [button, format] of [['export-csv', 'csv'], ['export-json', 'json']]) {
  $(button).addEventListener('click', () => {
    const name = exportFile(format, state.matches, $('host').textContent,
      {query: state.query, plain: $('csv-plain').checked});
    const what = state.query ? `every client that matches “${view.isolate(state.query)}”` : 'every paired client';
    view.setStatus('ok', `Exported ${view.formatCount(state.matches.length)} ${state.matches.length === 1 ?
      'client' : 'clients'} as ${view.isolate(name)}: ${what}, sorted ${view.sortName(state.sortBy, state.direction)}.`);
  });
}

function openActivity(open) {
  $('activity').hidden = !open;
  $('activity-toggle').setAttribute('aria-expanded', String(open));
  if (!open) {
    $('activity-toggle').focus();
    return;
  }
  $('activity-title').focus();
  showActivity(state.names);
}
$('activity-toggle').addEventListener('click', () => openActivity($('activity').hidden));
$('activity-close').addEventListener('click', () => openActivity(false));
$('activity-show').addEventListener('change', () => showActivity(state.names));

// Back, forward or an edited address: show the view it names.
function showAddress() {
  const wanted = fromAddress();
  if (wanted.sortBy === state.sortBy && wanted.direction === state.direction && wanted.limit === state.limit &&
      wanted.offset === state.offset && wanted.query === state.query) return;
  Object.assign(state, wanted);
  $('page-size').value = String(state.limit);
  $('search').value = state.query;
  load();
}
window.addEventListener('popstate', showAddress);
window.addEventListener('hashchange', showAddress);

setUpLogin(() => load({read: true}));

// The server fills in the kind of login this page was served to; a copy of
// the file opened without a server reads as none.
// A page served without a session asks for the login at once: the list
// would only be refused.
const servedAccess = document.body.dataset.access;
view.setAccess(['full', 'read-only'].includes(servedAccess) ? servedAccess : 'none');
Object.assign(state, fromAddress());
$('page-size').value = String(state.limit);
$('search').value = state.query;
view.drawSort(state.sortBy, state.direction);
if (servedAccess === 'none') askLogin();
else load();

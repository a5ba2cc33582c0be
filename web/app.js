// The page of paired clients: the list (sorted by the API, paged and
// searched in the page) and the actions that end pairings.
import {listClients} from './api.js';
import {describe} from './errors.js';
import {clientsRequest, runRelease, shareRequest} from './release.js';
import * as view from './view.js';

const $ = (id) => document.getElementById(id);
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
  // The latest read of every client: {sortBy, direction, snapshot}, snapshot
  // the promise of {clients, keys} (keys for searching, made when first
  // needed). The count, the pages and the searches are cut from it; the list
  // is read again at a change of order, a reload and after an action.
  reading: null,
  selected: new Map(),  // id -> record, across pages
  busy: false,
  generation: 0,  // of the latest load; an older answer is dropped
};

function searchKey(client) {
  return `${client.id}\n${client.name || ''}`.toLowerCase();
}

// Every client in the current order: the latest read, or with `read` (or
// when that was of another order) a new one, a single "list". A draw that
// comes while a read runs waits for it; a failed read is not kept.
function everyClient(read) {
  const last = state.reading;
  if (!read && last && last.sortBy === state.sortBy && last.direction === state.direction) return last.snapshot;
  const {sortBy, direction} = state;
  const reading = {sortBy, direction, snapshot: listClients({sortBy, direction, offset: 0, limit: -1})
    .then((clients) => ({clients, keys: null}))};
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
  let shown = snapshot.clients;
  if (state.query) {
    if (!snapshot.keys) snapshot.keys = snapshot.clients.map(searchKey);
    const query = state.query.toLowerCase();
    shown = shown.filter((client, i) => snapshot.keys[i].includes(query));
  }
  if (state.offset >= shown.length) {
    state.offset = Math.max(0, Math.floor((shown.length - 1) / state.limit) * state.limit);
  }
  return {total: shown.length, rows: shown.slice(state.offset, state.offset + state.limit)};
}

function summary() {
  const sort = view.sortName(state.sortBy, state.direction);
  if (state.query) {
    if (state.total === 0) return `No client has “${state.query}” in its identifier or name.`;
    return `${view.formatCount(state.total)} ${state.total === 1 ? 'client matches' : 'clients match'} ` +
      `“${state.query}”, sorted ${sort}.`;
  }
  if (state.total === 0) {
    return 'No paired clients. A client shows here once it has paired and synchronises a shared folder.';
  }
  return `${view.formatCount(state.total)} paired ${state.total === 1 ? 'client' : 'clients'}, sorted ${sort}.`;
}

// Draws the current page, reading the list first when `read` is set or the
// last read was of another order. quiet: keep the status text (the account of
// an action stays readable, and so does the progress of one that runs);
// errors are always shown.
async function load({quiet = false, read = false} = {}) {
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
    if (generation === state.generation) showFailure(e);
    return;
  }
  if (generation !== state.generation) return;
  const page = pageOf(snapshot);
  state.total = page.total;
  state.rows = page.rows;
  view.showLogin('');
  view.drawSort(state.sortBy, state.direction);
  view.drawRows(state.rows, state.selected, state.busy);
  view.drawSelection(state.selected, state.busy);
  view.drawPager({offset: state.offset, limit: state.limit, total: state.total, shown: state.rows.length});
  $('search').disabled = false;
  $('clients').setAttribute('aria-busy', 'false');
  document.body.dataset.state = state.total === 0 ? 'empty' : 'ready';
  if (!quiet) view.setStatus('', summary());
  window.scrollTo(scroll[0], scroll[1]);
  performance.mark('clients-drawn');
}

function showFailure(error) {
  const d = describe(error);
  $('clients').setAttribute('aria-busy', 'false');
  if (d.login) {
    const fromLink = new URLSearchParams(location.search).has('token');
    if (fromLink) history.replaceState(null, '', '/');
    const why = fromLink ? 'The login address that was opened does not hold the server\'s token.' :
      'Your session has ended: the server was restarted since you logged in, or you have not logged in yet.';
    view.showLogin(why);
    document.body.dataset.state = 'login';
    view.setStatus('error', 'You are not logged in.', why);
    return;
  }
  document.body.dataset.state = 'error';
  view.setStatus('error', `The list of paired clients could not be read${view.codeNote(d)}.`, d.meaning, d.next);
}

function setBusy(busy) {
  state.busy = busy;
  document.body.classList.toggle('busy', busy);
  view.setActionsDisabled(busy, state.selected.size);
  if (!busy) view.drawSelection(state.selected, busy);
}

function setProgress(text) {
  $('progress').hidden = !text;
  $('progress').textContent = text;
}

const ui = {setBusy, setStatus: view.setStatus, setProgress};

// Runs `request`, then reloads the list and puts the focus back on the row
// of the anchor (or its neighbour) where that row stood on the screen.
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
  for (const client of request.clients) state.selected.delete(client.id);
  await load({quiet: true, read: true});
  view.focusRow(anchor.id, anchor.index, anchor.kind, top);
}

function rowOf(element) {
  const tr = element.closest('tr[data-id]');
  if (!tr) return null;
  const index = [...$('rows').rows].indexOf(tr);
  return {tr, index, client: state.rows[index]};
}

$('rows').addEventListener('click', (event) => {
  const target = event.target.closest('button');
  if (!target || target.disabled) return;
  const found = rowOf(target);
  if (!found) return;
  if (target.classList.contains('end')) {
    act(clientsRequest([found.client]), {id: found.client.id, index: found.index, kind: 'end'});
  } else if (target.classList.contains('release')) {
    act(shareRequest(found.client, target.dataset.share), {id: found.client.id, index: found.index, kind: 'release'});
  }
});

$('rows').addEventListener('change', (event) => {
  if (!event.target.matches('input.select')) return;
  const found = rowOf(event.target);
  if (!found) return;
  if (event.target.checked) state.selected.set(found.client.id, found.client);
  else state.selected.delete(found.client.id);
  view.drawSelection(state.selected, state.busy);
});

$('select-page').addEventListener('change', (event) => {
  for (const client of state.rows) {
    if (event.target.checked) state.selected.set(client.id, client);
    else state.selected.delete(client.id);
  }
  for (const box of document.querySelectorAll('#rows input.select')) box.checked = event.target.checked;
  view.drawSelection(state.selected, state.busy);
});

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
    load();
  });
}

$('prev').addEventListener('click', () => {
  state.offset = Math.max(0, state.offset - state.limit);
  load();
});
$('next').addEventListener('click', () => {
  state.offset += state.limit;
  load();
});
$('page-size').addEventListener('change', () => {
  state.limit = Number($('page-size').value);
  state.offset = Math.floor(state.offset / state.limit) * state.limit;
  load();
});
$('reload').addEventListener('click', () => load({read: true}));

let searchTimer = 0;
$('search').addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    const query = $('search').value.trim();
    if (query === state.query) return;
    state.query = query;
    state.offset = 0;
    load();
  }, SEARCH_PAUSE_MS);
});

view.drawSort(state.sortBy, state.direction);
load();

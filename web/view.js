// Drawing the list: rows, selection, sort state, pager and status texts.
// Everything is built with DOM calls and textContent: no text from the
// server is ever parsed as HTML.

import {$} from './dom.js';

// Names come from the registry and may hold any text, right-to-left
// overrides included. Every name in a sentence is wrapped in the isolates
// FSI ... PDI; fillText draws each wrapped part as a <bdi>, so that a name
// never reorders the words around it.
const FSI = '\u2068';
const PDI = '\u2069';
const MARKS = /[\u2068\u2069]/g;

export function isolate(text) {
  return FSI + String(text).replace(MARKS, '') + PDI;
}

// `text` without the isolates: for accessible names and file contents.
export function plain(text) {
  return text.replace(MARKS, '');
}

// Sets the content of `element` to `text`, each isolated part a <bdi>.
export function fillText(element, text) {
  const parts = [];
  let at = 0;
  for (;;) {
    const open = text.indexOf(FSI, at);
    const close = open < 0 ? -1 : text.indexOf(PDI, open);
    if (close < 0) break;
    if (open > at) parts.push(text.slice(at, open));
    const bdi = document.createElement('bdi');
    bdi.textContent = text.slice(open + 1, close);
    parts.push(bdi);
    at = close + 1;
  }
  if (at < text.length) parts.push(text.slice(at));
  element.replaceChildren(...parts);
}

// "alpha (c1)", or the identifier alone for a client without a name; both
// isolated.
export function clientLabel(client) {
  return client.name ? `${isolate(client.name)} (${isolate(client.id)})` : isolate(client.id);
}

export function sharesOf(client) {
  return (client.additional && client.additional.sync_shares) || [];
}

// Releasing more clients than this at once asks for their number, typed.
export const TYPED_ABOVE = 100;

// The number typed into a confirmation: digits, with any grouping marks;
// NaN for anything else.
export function typedNumber(text) {
  const digits = String(text).replace(/[\s,.'\u2019_\u00a0\u202f]/g, '');
  return /^\d+$/.test(digits) ? Number(digits) : NaN;
}

// " (error 705)" for a failure that the server answered with a code, so
// that it can be looked up; "" for the others.
export function codeNote(failure) {
  return failure.code ? ` (error ${failure.code})` : '';
}

// "a", "a and b", "a, b and c".
export function joinWords(words) {
  if (words.length < 2) return words.join('');
  return `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

function cell(row, className, label, content) {
  const td = document.createElement('td');
  td.className = className;
  if (label) td.dataset.label = label;
  if (typeof content === 'string') td.textContent = content;
  else if (content) td.append(content);
  row.append(td);
  return td;
}

function button(text, className, label, disabled) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = text;
  b.setAttribute('aria-label', plain(label));
  b.disabled = disabled;
  return b;
}

// A name longer than this may take more than the lines a row shows of it:
// it opens to its whole length on a click or Enter.
const LONG_NAME = 60;

function nameOf(client) {
  const bdi = document.createElement('bdi');
  bdi.className = 'name';
  bdi.textContent = client.name;
  if (client.name.length > LONG_NAME) {
    bdi.classList.add('long');
    bdi.tabIndex = 0;
    bdi.setAttribute('role', 'button');
    bdi.setAttribute('aria-expanded', 'false');
  }
  return bdi;
}

// Opens or closes the clamped name `bdi` (a row's .name.long).
export function toggleName(bdi) {
  const whole = bdi.classList.toggle('whole');
  bdi.setAttribute('aria-expanded', String(whole));
}

// The marks drawn so far, for their ids.
let marks = 0;

// The cell of a console's row that names the row's server, and when the
// row cannot be released (`why`: {mark, text}), its mark, with the words
// of why for screen readers and on hover; returns the mark's id ("" for
// none), which the row's box is described by.
function serverCell(tr, client, why) {
  const td = cell(tr, 'col-server', 'Server');
  const name = document.createElement('bdi');
  name.className = 'server-name';
  name.textContent = client.server;
  td.append(name);
  if (why) {
    const mark = document.createElement('span');
    mark.id = `row-mark-${++marks}`;
    mark.className = 'row-mark';
    mark.dataset.mark = why.mark;
    mark.textContent = why.mark;
    mark.title = why.text;
    const words = document.createElement('span');
    words.className = 'sr-only';
    words.textContent = `: ${why.text}`;
    mark.append(words);
    td.append(' ', mark);
    tr.classList.add('locked');
    return mark.id;
  }
  return '';
}

function row(client, {selected, busy, readOnly, why}) {
  const tr = document.createElement('tr');
  tr.dataset.id = client.id;
  const label = client.server === undefined ? clientLabel(client) : `${clientLabel(client)} on ${isolate(client.server)}`;
  // A row that cannot be released keeps its controls disabled (`locked`)
  // whatever else enables them.
  const locked = !!why;

  const box = document.createElement('input');
  box.type = 'checkbox';
  box.className = locked ? 'select locked' : 'select';
  box.checked = selected && !locked;
  box.disabled = busy || locked;
  box.setAttribute('aria-label', plain(`Select ${label}`));
  if (locked) box.title = why.text;
  // The label around the box is the target a finger hits.
  const hit = document.createElement('label');
  hit.className = 'hit';
  hit.append(box);
  if (!readOnly) cell(tr, 'col-select', '', hit);
  const mark = client.server === undefined ? '' : serverCell(tr, client, why);
  if (mark) box.setAttribute('aria-describedby', mark);
  const name = cell(tr, 'col-name', 'Name', client.name ? nameOf(client) : 'no name');
  if (!client.name) name.classList.add('missing');
  const id = cell(tr, 'col-id', 'Identifier', client.id);
  id.title = client.id;

  const list = document.createElement('ul');
  list.className = 'shares';
  for (const share of sharesOf(client)) {
    const li = document.createElement('li');
    const text = document.createElement('bdi');
    text.className = 'share-name';
    text.textContent = share;
    // Its face is drawn by the style sheet: a cross in the table, with its
    // meaning shown beside it on hover and focus, the word on a phone's
    // card; its name says it all.
    const release = button('', locked ? 'release locked' : 'release', `Release shared folder ${isolate(share)} of ${label}`,
      busy || locked);
    release.dataset.share = share;
    li.append(text);
    if (!readOnly) li.append(release);
    list.append(li);
  }
  cell(tr, 'col-shares', 'Shared folders', list);
  if (!readOnly) {
    cell(tr, 'col-actions', 'Actions', button('End pairing', locked ? 'end locked' : 'end', `End pairing of ${label}`,
      busy || locked));
  }
  return tr;
}

// Whether this login may only read (the page was served to, or logged in
// with, the read-only token): the list has no controls that end pairings.
export function isReadOnly() {
  return document.body.dataset.access === 'read-only';
}

// Draws the page for the kind of login `access` ('full', 'read-only',
// 'none'): a read-only login gets the list without the selection column,
// the actions column and the release buttons, and says why.
export function setAccess(access) {
  document.body.dataset.access = access;
  const readOnly = isReadOnly();
  $('read-only').hidden = !readOnly;
  for (const el of document.querySelectorAll('#clients .col-select, #clients .col-actions, #selection')) {
    el.hidden = readOnly;
  }
  drawAccount();
}

// The Log out and Sessions controls: shown while logged in (Sessions for
// the full token's logins only), never beside the login form.
function drawAccount() {
  const access = document.body.dataset.access;
  $('account').hidden = access === 'none' || !$('login').hidden;
  $('sessions-toggle').hidden = access !== 'full';
  if ($('account').hidden || access !== 'full') {
    $('sessions').hidden = true;
    $('sessions-toggle').setAttribute('aria-expanded', 'false');
  }
}

// Replaces the rows with `clients`; `selected` holds the selected ones by
// key: keyOf(client), the identifier unless given. whyNot(client): why the
// row cannot be released ({mark, text}), null when it can (a console's
// rows; a server column is drawn for records that name their server).
export function drawRows(clients, selected, busy, {keyOf = (c) => c.id, whyNot = () => null} = {}) {
  const body = $('rows');
  const fragment = document.createDocumentFragment();
  const readOnly = isReadOnly();
  for (const client of clients) {
    fragment.append(row(client, {selected: selected.has(keyOf(client)), busy, readOnly, why: whyNot(client)}));
  }
  body.replaceChildren(fragment);
}

// Enables or disables every control that ends a pairing (but those of rows
// that cannot be released, which stay disabled).
export function setActionsDisabled(disabled, selectedCount) {
  for (const b of document.querySelectorAll('#rows button, #rows input.select')) {
    b.disabled = disabled || b.classList.contains('locked');
  }
  $('select-page').disabled = disabled || $('rows').rows.length === 0;
  $('end-selected').disabled = disabled || selectedCount === 0;
}

// The selection: how many are selected (and how many of them this page
// shows), the offer to select every match of the current search across
// pages, the way to see the selected alone (or, while they are shown
// alone, every client again), and the button that ends their pairings.
export function drawSelection(selected, busy, {matches = 0, selectedMatches = 0, onlySelected = false} = {}) {
  const boxes = [...document.querySelectorAll('#rows input.select:not(.locked)')];
  const on = boxes.filter((b) => b.checked).length;
  const all = $('select-page');
  all.checked = boxes.length > 0 && on === boxes.length;
  all.indeterminate = on > 0 && on < boxes.length;
  all.disabled = busy || boxes.length === 0;
  const n = selected.size;
  $('selected-count').textContent = n === 0 ? 'No client selected' :
    `${count.format(n)} selected` + (on < n ? ` (${on === 0 ? 'none' : count.format(on)} on this page)` : '');
  const more = $('select-matching');
  // Offered once something is selected: a first click never takes them all.
  more.hidden = n === 0 || matches <= boxes.length || selectedMatches === matches;
  more.textContent = `Select all ${count.format(matches)} that ${matches === 1 ? 'matches' : 'match'}`;
  more.disabled = busy;
  $('selection').classList.toggle('some', n > 0);
  document.body.classList.toggle('selecting', n > 0);
  // Selected clients that this page does not show can be seen together.
  const show = $('show-selected');
  show.hidden = !onlySelected && (n === 0 || on === n);
  show.textContent = onlySelected ? 'Show every client' : `Show the ${count.format(n)} selected`;
  show.disabled = busy;
  $('clear-selection').hidden = n === 0;
  $('clear-selection').disabled = busy;
  const bulk = $('end-selected');
  bulk.disabled = busy || n === 0;
  bulk.textContent = n === 0 ? 'End pairing of selected clients' :
    `End pairing of ${count.format(n)} selected ${n === 1 ? 'client' : 'clients'}`;
}

const SORT_NAMES = {id: 'identifier', name: 'name', server: 'server, then identifier'};
const count = new Intl.NumberFormat('en');

export function drawSort(sortBy, direction) {
  for (const th of document.querySelectorAll('th[data-sort]')) {
    if (th.dataset.sort === sortBy) th.setAttribute('aria-sort', direction === 'desc' ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  }
}

export function sortName(sortBy, direction) {
  return `by ${SORT_NAMES[sortBy]}, ${direction === 'desc' ? 'descending' : 'ascending'}`;
}

// The pager for `shown` rows from `offset` of `total`.
export function drawPager({offset, limit, total, shown}) {
  const pages = Math.max(1, Math.ceil(total / limit));
  const page = Math.min(pages, Math.floor(offset / limit) + 1);
  const range = `clients ${count.format(offset + 1)} to ${count.format(offset + shown)} of ${count.format(total)}`;
  $('page-info').textContent = total === 0 ? 'No clients' : `Page ${page} of ${pages}: ${range}`;
  $('range').textContent = total === 0 ? '' : `Page ${page} of ${pages}: ${range}`;
  $('prev').disabled = offset === 0;
  $('next').disabled = offset + limit >= total;
}

export function formatCount(n) {
  return count.format(n);
}

// The status region: `lines` (texts, names isolated) with a tone ('',
// 'busy', 'ok', 'warn', 'error'). A screen reader reads it out whenever it
// changes. An `aside` line (after the outcome) is drawn quieter; a `node`
// (the details of an outcome) is shown as it is.
export function setStatus(tone, ...lines) {
  const status = $('status');
  status.dataset.tone = tone;
  status.scrollTop = 0;
  status.replaceChildren(...lines.filter(Boolean).map((text) => {
    if (text.node) return text.node;
    const p = document.createElement('p');
    if (typeof text === 'object') {
      p.className = 'aside';
      text = text.aside;
    }
    fillText(p, text);
    return p;
  }));
}

// Shows the login form instead of the list when `text` (why) is given;
// otherwise the list.
export function showLogin(text) {
  $('login').hidden = !text;
  for (const part of [$('list'), $('pager'), document.querySelector('.toolbar'), document.querySelector('.bar')]) {
    part.hidden = !!text;
  }
  // A console's strip of servers, too.
  if (document.body.classList.contains('console')) $('fleet').hidden = !!text;
  if (text) {
    $('empty').hidden = true;
    $('activity').hidden = true;
    $('activity-toggle').setAttribute('aria-expanded', 'false');
    $('login-why').textContent = text;
    $('login-url').textContent = `${location.origin}/?token=TOKEN`;
  }
  drawAccount();
}

// The designed empty state instead of the table: `query` the search that
// matched nothing, or "" for a registry without paired clients; null hides it.
export function drawEmpty(query) {
  const empty = query !== null;
  $('empty').hidden = !empty;
  $('list').hidden = empty;
  $('pager').hidden = empty;
  if (!empty) return;
  if (query) {
    $('empty-title').textContent = 'No client matches';
    fillText($('empty-text'), `No identifier, name or shared folder holds “${isolate(query)}”, ` +
      'with letter case and accents ignored.');
  } else {
    $('empty-title').textContent = 'No paired clients yet';
    $('empty-text').textContent = 'A client shows here once it has paired with this server and synchronises ' +
      'a shared folder. Reload after pairing one.';
  }
  $('clear-search').hidden = !query;
}

// The page once a list of `total` clients is drawn, `selected` of them
// selected (`onlySelected`: shown alone): its controls, and its state.
export function drawnList(total, selected, onlySelected) {
  document.querySelector('.bar').hidden = total === 0 && selected === 0;
  $('search').disabled = false;
  $('export-csv').disabled = $('export-json').disabled = total === 0;
  $('clients').setAttribute('aria-busy', 'false');
  document.body.dataset.state = total === 0 ? 'empty' : 'ready';
  document.body.classList.toggle('only-selected', onlySelected);
}

// The view and the focus to the top of the table (after a change of page):
// the first row right below the status and the selection that stay at the
// top; on a phone (where only the status stays) the line above the table.
export function toListTop() {
  const sticky = getComputedStyle($('sticky')).position === 'sticky';
  const anchor = sticky ? $('list') : $('list-top');
  const y = anchor.getBoundingClientRect().top + window.scrollY - (sticky ? $('sticky') : $('status')).offsetHeight;
  window.scrollTo(0, Math.min(window.scrollY, Math.max(0, y)));
  $('list-top').focus({preventScroll: true});
}

// The top of the row of `id` in the viewport, or null when it is not shown.
export function rowTop(id) {
  const tr = [...$('rows').rows].find((r) => r.dataset.id === id);
  return tr ? tr.getBoundingClientRect().top : null;
}

// Focuses the control `kind` ('end', 'release', 'select') of the row of
// `id`, or when that row is gone, of the row now at `index` or the one
// before it; the page heading when no row is left. When `top` is given, the
// page scrolls so that the focused row stands where the row of `id` stood
// (at `top` in the viewport): the view does not jump.
export function focusRow(id, index, kind = 'end', top = null) {
  const rows = [...$('rows').rows];
  const target = rows.find((r) => r.dataset.id === id) || rows[index] || rows[index - 1] || rows[rows.length - 1];
  let control = null;
  if (target) {
    control = (kind === 'release' && target.querySelector('button.release')) ||
      (kind === 'select' && target.querySelector('input.select')) || target.querySelector('button.end');
  }
  (control || $('title')).focus({preventScroll: true});
  if (target && top !== null) window.scrollBy(0, target.getBoundingClientRect().top - top);
}

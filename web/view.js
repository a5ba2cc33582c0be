// Drawing the list: rows, selection, sort state, pager and status texts.
// Everything is built with DOM calls and textContent: no text from the
// server is ever parsed as HTML.

const $ = (id) => document.getElementById(id);

// "alpha (c1)", or the identifier alone for a client without a name.
export function clientLabel(client) {
  return client.name ? `${client.name} (${client.id})` : client.id;
}

export function sharesOf(client) {
  return (client.additional && client.additional.sync_shares) || [];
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
  b.setAttribute('aria-label', label);
  b.disabled = disabled;
  return b;
}

function row(client, {selected, busy}) {
  const tr = document.createElement('tr');
  tr.dataset.id = client.id;
  const label = clientLabel(client);

  const box = document.createElement('input');
  box.type = 'checkbox';
  box.className = 'select';
  box.checked = selected;
  box.disabled = busy;
  box.setAttribute('aria-label', `Select ${label}`);
  // The label around the box is the target a finger hits (44 px square).
  const hit = document.createElement('label');
  hit.className = 'hit';
  hit.append(box);
  cell(tr, 'col-select', '', hit);
  cell(tr, 'col-id', 'Identifier', client.id);
  const name = cell(tr, 'col-name', 'Name', client.name || 'no name');
  if (!client.name) name.classList.add('missing');

  const list = document.createElement('ul');
  list.className = 'shares';
  for (const share of sharesOf(client)) {
    const li = document.createElement('li');
    const text = document.createElement('span');
    text.className = 'share-name';
    text.textContent = share;
    const release = button('Release', 'release', `Release shared folder ${share} of ${label}`, busy);
    release.dataset.share = share;
    li.append(text, release);
    list.append(li);
  }
  cell(tr, 'col-shares', 'Shared folders', list);
  cell(tr, 'col-actions', 'Actions', button('End pairing', 'end danger', `End pairing of ${label}`, busy));
  return tr;
}

// Replaces the rows with `clients`; `selected` is the set of selected ids.
export function drawRows(clients, selected, busy) {
  const body = $('rows');
  const fragment = document.createDocumentFragment();
  for (const client of clients) fragment.append(row(client, {selected: selected.has(client.id), busy}));
  body.replaceChildren(fragment);
}

// Enables or disables every control that ends a pairing.
export function setActionsDisabled(disabled, selectedCount) {
  for (const b of document.querySelectorAll('#rows button, #rows input.select')) b.disabled = disabled;
  $('select-page').disabled = disabled || $('rows').rows.length === 0;
  $('end-selected').disabled = disabled || selectedCount === 0;
}

export function drawSelection(selected, busy) {
  const boxes = [...document.querySelectorAll('#rows input.select')];
  const on = boxes.filter((b) => b.checked).length;
  const all = $('select-page');
  all.checked = boxes.length > 0 && on === boxes.length;
  all.indeterminate = on > 0 && on < boxes.length;
  all.disabled = busy || boxes.length === 0;
  const bulk = $('end-selected');
  bulk.disabled = busy || selected.size === 0;
  bulk.textContent = selected.size === 0 ? 'End pairing of selected clients' :
    `End pairing of ${selected.size} selected ${selected.size === 1 ? 'client' : 'clients'}`;
}

const SORT_NAMES = {id: 'identifier', name: 'name'};

export function drawSort(sortBy, direction) {
  for (const th of document.querySelectorAll('th[data-sort]')) {
    if (th.dataset.sort === sortBy) th.setAttribute('aria-sort', direction === 'desc' ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  }
}

export function sortName(sortBy, direction) {
  return `by ${SORT_NAMES[sortBy]}, ${direction === 'desc' ? 'descending' : 'ascending'}`;
}

const count = new Intl.NumberFormat('en');

// The pager for `shown` rows from `offset` of `total`.
export function drawPager({offset, limit, total, shown}) {
  const pages = Math.max(1, Math.ceil(total / limit));
  const page = Math.min(pages, Math.floor(offset / limit) + 1);
  $('page-info').textContent = total === 0 ? 'No clients' :
    `Page ${page} of ${pages}: clients ${count.format(offset + 1)} to ${count.format(offset + shown)} ` +
    `of ${count.format(total)}`;
  $('prev').disabled = offset === 0;
  $('next').disabled = offset + limit >= total;
}

export function formatCount(n) {
  return count.format(n);
}

// The status region: `lines` (texts) with a tone ('', 'busy', 'ok', 'warn',
// 'error'). A screen reader reads it out whenever it changes.
export function setStatus(tone, ...lines) {
  const status = $('status');
  status.dataset.tone = tone;
  status.replaceChildren(...lines.filter(Boolean).map((text) => {
    const p = document.createElement('p');
    p.textContent = text;
    return p;
  }));
}

// Shows the login panel instead of the list when `text` (why) is given;
// otherwise the list.
export function showLogin(text) {
  $('login').hidden = !text;
  for (const part of [$('list'), document.querySelector('.pager'), document.querySelector('.toolbar')]) {
    part.hidden = !!text;
  }
  if (text) $('login-url').textContent = `${location.origin}/?token=TOKEN`;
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

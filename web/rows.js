// The controls of the list's rows and of its selection, for the page of one
// server and for that of a console: a row's End pairing and the release
// button of each shared folder, a row's box, a long name opened, the box of
// the whole page, Clear selection, and the skip link to the pager.
import {$} from './dom.js';
import * as view from './view.js';

// list: {rows() (the records drawn, in order), keyOf(client), selectable(client),
// selected (key -> record, across pages), drawSelection(), end(client,
// anchor), release(client, share, anchor), cleared() (after Clear
// selection)}. anchor: {id, index, kind}, where the focus goes back to.
export function setUpRows(list) {
  const rowOf = (element) => {
    const tr = element.closest('tr[data-id]');
    if (!tr) return null;
    const index = [...$('rows').rows].indexOf(tr);
    return {tr, index, client: list.rows()[index]};
  };

  $('rows').addEventListener('click', (event) => {
    const name = event.target.closest('.name.long');
    if (name) {
      view.toggleName(name);
      return;
    }
    const target = event.target.closest('button');
    if (!target || target.disabled) return;
    const found = rowOf(target);
    if (!found) return;
    const anchor = {id: found.client.id, index: found.index};
    if (target.classList.contains('end')) list.end(found.client, {...anchor, kind: 'end'});
    else if (target.classList.contains('release')) {
      list.release(found.client, target.dataset.share, {...anchor, kind: 'release'});
    }
  });

  $('rows').addEventListener('change', (event) => {
    if (!event.target.matches('input.select')) return;
    const found = rowOf(event.target);
    if (!found) return;
    if (event.target.checked && list.selectable(found.client)) list.selected.set(list.keyOf(found.client), found.client);
    else list.selected.delete(list.keyOf(found.client));
    list.drawSelection();
  });

  $('rows').addEventListener('keydown', (event) => {
    if ((event.key === 'Enter' || event.key === ' ') && event.target.matches('.name.long')) {
      event.preventDefault();
      view.toggleName(event.target);
    }
  });

  $('select-page').addEventListener('change', (event) => {
    for (const client of list.rows()) {
      if (!list.selectable(client)) continue;
      if (event.target.checked) list.selected.set(list.keyOf(client), client);
      else list.selected.delete(list.keyOf(client));
    }
    for (const box of document.querySelectorAll('#rows input.select:not(.locked)')) box.checked = event.target.checked;
    list.drawSelection();
  });

  $('clear-selection').addEventListener('click', () => {
    list.selected.clear();
    for (const box of document.querySelectorAll('#rows input.select')) box.checked = false;
    list.cleared();
  });

  // The skip link moves the focus to the pager without changing the address
  // (whose fragment holds the view).
  document.querySelector('.skip').addEventListener('click', (event) => {
    event.preventDefault();
    $('pager').focus();
    $('pager').scrollIntoView({block: 'nearest'});
  });
}

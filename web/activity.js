// The activity view: the recent calls that changed (or tried to change) the
// registry, from the server's journal: when, by which credential (its kind
// and a label, never the secret), from where, what was asked and what the
// check after it found.
import {recentActivity} from './api.js';
import {describe} from './errors.js';
import {$} from './dom.js';
import {codeNote, fillText, formatCount, isolate, joinWords} from './view.js';

const when = new Intl.DateTimeFormat(undefined, {dateStyle: 'medium', timeStyle: 'medium'});

function idsOf(entry) {
  if (Array.isArray(entry.ids)) return entry.ids.map(String);
  return entry.ids === null || entry.ids === undefined ? [] : [String(entry.ids)];
}

// A named client in a sentence: its name (as the journal recorded it, or
// as the page has seen it) and its identifier, or the identifier alone.
function named(id, names) {
  const name = names.get(id);
  return name ? `${isolate(name)} (${isolate(id)})` : isolate(id);
}

// The names the journal recorded for `entry`, over those the page has seen.
function namesOf(entry, seen) {
  const recorded = entry.names && typeof entry.names === 'object' ? entry.names : {};
  return {get: (id) => (Object.hasOwn(recorded, id) ? String(recorded[id]) : seen.get(id))};
}

// Shared folders with the client each belonged to, grouped by client in the
// order first named: "docs and media of Gamma (c1); backup of alpha (c2)".
function foldersWithOwners(shares, owners, names) {
  const groups = new Map();
  for (const share of shares) {
    const owner = owners && typeof owners[share] === 'string' ? owners[share] : '';
    if (!groups.has(owner)) groups.set(owner, []);
    groups.get(owner).push(isolate(share));
  }
  return [...groups].map(([owner, list]) =>
    `${joinWords(list)}${owner ? ` of ${named(owner, names)}` : ''}`).join('; ');
}

function asked(entry, names) {
  const ids = idsOf(entry);
  // A refused call's line holds its first ids only, each cut to a bound.
  const more = Number.isInteger(entry.ids_total) && entry.ids_total > ids.length ? entry.ids_total - ids.length : 0;
  if (entry.method === 'delete' && entry.id_type === 'sync_share') {
    const whose = foldersWithOwners(ids, entry.owners, names);
    return `Release the shared ${ids.length + more === 1 ? 'folder' : 'folders'} ${whose}` +
      (more ? ` and ${formatCount(more)} more` : '');
  }
  if (more) ids.push(`${formatCount(more)} more`);
  if (entry.method === 'delete') {
    return `End the pairing of ${joinWords(ids.map((id) => named(id, names)))}`;
  }
  return `${entry.api || 'API'} ${entry.method || '(no method)'}`;
}

// What the registry showed after the call (its read-back), in words.
function readBack(entry, names) {
  if (entry.read_back_failed) return 'The check afterwards could not read the registry.';
  const share = entry.id_type === 'sync_share';
  const say = (ids) => (share ? foldersWithOwners(ids, entry.owners, names) :
    joinWords(ids.map((id) => named(id, names))));
  const parts = [];
  const gone = (entry.gone || []).map(String);
  const still = (entry.still_paired || []).map(String);
  const never = (entry.never_paired || []).map(String);
  if (gone.length) parts.push(`${share ? 'Released' : 'Gone'}: ${say(gone)}.`);
  if (still.length) parts.push(`Still paired: ${say(still)}.`);
  if (never.length) parts.push(`Never paired: ${say(never)}.`);
  return parts.join(' ');
}

function found(entry, names) {
  // A call of which only the start is journaled.
  if (entry.phase === 'started') {
    return entry.end_unknown ? 'Its end was not recorded: the server stopped while it ran. The list shows what changed.' :
      'Running.';
  }
  if (entry.refused) {
    const d = describe({kind: 'code', code: entry.code});
    const unrecorded = Number.isInteger(entry.suppressed) && entry.suppressed > 0 ?
      ` Before it, ${formatCount(entry.suppressed)} refused ${entry.suppressed === 1 ? 'call' : 'calls'} of this credential ` +
      'went unrecorded (more than the journal takes a minute).' : '';
    return `Refused${codeNote(d)} before it ran: ${d.meaning}${entry.cut ? ' What it named is shown shortened.' : ''}` +
      unrecorded;
  }
  const checked = readBack(entry, names) + (entry.lock_failed ?
    ' The registry lock could not be taken: what it named was not released by this call (the server\'s log says why).' :
    '');
  const code = entry.past_deadline ? entry.final_code : entry.code;
  const late = entry.past_deadline ? 'Ran past the time limit and went on to its end. ' : '';
  if (code === null || code === undefined) {
    return `${late}No answer from the module (HTTP ${entry.http}).${checked ? ` ${checked}` : ''}`;
  }
  if (code !== 0) {
    const d = describe({kind: 'code', code});
    return `${late}Refused${codeNote(d)}: ${d.meaning}${checked ? ` ${checked}` : ''}`;
  }
  return `${late}${entry.read_back_failed ? 'Accepted; ' : ''}${checked || 'Accepted.'}`;
}

// A cell of a row; `label` (its column's heading) stays with it where the
// rows are cards and the heading row is not shown.
function cell(tr, text, label, className = '') {
  const td = document.createElement('td');
  if (className) td.className = className;
  td.dataset.label = label;
  fillText(td, text);
  tr.append(td);
}

// The kind of credential and the part of its label that tells one token
// from another (a keyed hash, never the secret): "session 4d893509a1c2e3f4".
function credential(entry) {
  const kind = entry.credential || 'unknown';
  const label = String(entry.label || '');
  return label ? `${kind} ${label.slice(label.lastIndexOf(':') + 1)}` : kind;
}

// Reads the journal and draws it; `names` (identifier -> name of the
// clients the page has seen, released ones included) lends the identifiers
// their names.
export async function showActivity(names) {
  const note = $('activity-note');
  const body = $('activity-rows');
  $('activity-table').hidden = true;
  note.textContent = 'Reading the activity journal...';
  const only = $('activity-show').value;
  let journal;
  try {
    journal = await recentActivity(50, only);
  } catch (e) {
    const d = describe(e);
    note.textContent = `The activity journal could not be read${codeNote(d)}. ${d.meaning} ${d.next}`;
    return;
  }
  if (!journal || !journal.enabled) {
    note.textContent = journal ? 'This server keeps no activity journal: it was started without --audit-log FILE.' :
      'This server has no activity journal to show.';
    return;
  }
  const which = {'': 'that changed or tried to change the registry', ran: 'that ran',
    refused: 'refused before they ran'}[only];
  if (journal.entries.length === 0) {
    note.textContent = only === 'refused' ? 'No call was refused since the journal began.' :
      'Nothing was released since the journal began.';
    return;
  }
  note.textContent = `The last ${journal.entries.length === 1 ? 'call' : `${formatCount(journal.entries.length)} calls`} ` +
    `${which}, newest first.`;
  const rows = document.createDocumentFragment();
  for (const entry of journal.entries) {
    const tr = document.createElement('tr');
    const time = new Date(entry.time);
    const known = namesOf(entry, names);
    cell(tr, Number.isNaN(time.getTime()) ? String(entry.time || '') : when.format(time), 'When', 'when');
    cell(tr, credential(entry), 'Credential', 'who');
    cell(tr, isolate(entry.remote || ''), 'From', 'from');
    cell(tr, asked(entry, known), 'Asked');
    cell(tr, found(entry, known), 'Found');
    rows.append(tr);
  }
  body.replaceChildren(rows);
  $('activity-table').hidden = false;
}

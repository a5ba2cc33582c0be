// The Log out control and the panel of open sessions: who is logged in to
// this server, since when, from where, and a way to end any of them.
import {endSessions, logOut, openSessions} from './api.js';
import {describe} from './errors.js';
import * as view from './view.js';
import {$} from './dom.js';


// A duration in seconds as people say it: "8 hours", "7 days", "90 seconds".
export function durationText(seconds) {
  const units = [['day', 86400], ['hour', 3600], ['minute', 60], ['second', 1]];
  for (const [unit, size] of units) {
    if (seconds >= size && seconds % size === 0) {
      const n = seconds / size;
      return `${view.formatCount(n)} ${unit}${n === 1 ? '' : 's'}`;
    }
  }
  return `${view.formatCount(seconds)} seconds`;
}

function timeText(iso) {
  const time = new Date(iso);
  return Number.isNaN(time.getTime()) ? iso : time.toLocaleString();
}

// A cell of `text`; `label`, its column's name, shows beside it on a phone.
function cell(text, label) {
  const td = document.createElement('td');
  td.textContent = text;
  td.dataset.label = label;
  return td;
}

async function drawSessions() {
  const note = $('sessions-note');
  note.textContent = 'Reading the open sessions...';
  let data;
  try {
    data = await openSessions();
  } catch (e) {
    $('sessions-table').hidden = true;
    $('sessions-end-others').disabled = true;
    note.textContent = `The open sessions could not be read${view.codeNote(describe(e))}.`;
    return;
  }
  const rows = document.createDocumentFragment();
  for (const session of data.sessions) {
    const tr = document.createElement('tr');
    if (session.current) tr.className = 'current';
    const label = session.label.slice(session.label.indexOf(':') + 1);
    tr.append(cell(session.current ? `${label} (this browser)` : label, 'Session'),
      cell(session.kind === 'full' ? 'Full' : 'Read-only', 'Kind'), cell(timeText(session.created), 'Logged in'),
      cell(timeText(session.last_used), 'Last used'), cell(session.remote, 'From'));
    const action = document.createElement('td');
    if (!session.current) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'End';
      button.setAttribute('aria-label', `End session ${label}`);
      button.addEventListener('click', () => end(session.label, `Session ${label}`));
      action.append(button);
    }
    tr.append(action);
    rows.append(tr);
  }
  $('sessions-rows').replaceChildren(rows);
  $('sessions-table').hidden = data.sessions.length === 0;
  const others = data.sessions.filter((s) => !s.current).length;
  $('sessions-end-others').disabled = others === 0;
  const n = data.sessions.length;
  note.textContent = `${view.formatCount(n)} open ${n === 1 ? 'session' : 'sessions'}. A session ends at Log out, ` +
    `after ${durationText(data.idle_seconds)} unused, and ${durationText(data.max_age_seconds)} after its login.`;
}

// Ends the session `label` ('' every other one); `what` names it in the status.
async function end(label, what) {
  try {
    const ended = await endSessions(label);
    view.setStatus('ok', label ? `${what} ${ended ? 'has ended' : 'had already ended'}.` :
      `${view.formatCount(ended)} other ${ended === 1 ? 'session has' : 'sessions have'} ended.`);
  } catch (e) {
    const d = describe(e);
    view.setStatus('error', `The session could not be ended${view.codeNote(d)}.`, d.meaning, d.next);
  }
  await drawSessions();
}

function openSessionsPanel(open) {
  $('sessions').hidden = !open;
  $('sessions-toggle').setAttribute('aria-expanded', String(open));
  if (!open) {
    $('sessions-toggle').focus();
    return;
  }
  $('sessions-title').focus();
  drawSessions();
}

// Wires the controls; `loggedOut` runs once this browser's session ended.
export function setUpSessions(loggedOut) {
  $('sessions-toggle').addEventListener('click', () => openSessionsPanel($('sessions').hidden));
  $('sessions-close').addEventListener('click', () => openSessionsPanel(false));
  $('sessions-end-others').addEventListener('click', () => end('', ''));
  $('logout').addEventListener('click', async () => {
    $('logout').disabled = true;
    try {
      await logOut();
    } catch (e) {
      const d = describe(e);
      view.setStatus('error', `Logging out failed${view.codeNote(d)}: this browser is still logged in.`, d.meaning,
        d.next);
      return;
    } finally {
      $('logout').disabled = false;
    }
    loggedOut();
  });
}

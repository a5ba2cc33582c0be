// Ending pairings: ask first, naming what goes; run the "delete" with the
// controls disabled and the progress shown; then check with "get" what was
// really released, since the server answers success either way.
import {endPairings, getClients} from './api.js';
import {describe} from './errors.js';
import {clientLabel, codeNote, fillText, isolate, joinWords, sharesOf} from './view.js';

const $ = (id) => document.getElementById(id);
const LISTED_IN_DIALOG = 20;
// After this long the page says that the server may be waiting for the lock.
const SLOW_MS = 3000;

// What one action ends. kind 'clients': the pairings of `clients` (records
// with their shared folders); kind 'share': the shared folder `share` of
// `clients[0]`.
export function clientsRequest(clients) {
  return {kind: 'clients', clients, share: ''};
}
export function shareRequest(client, share) {
  return {kind: 'share', clients: [client], share};
}

// The shared folders `shares` in a sentence, each isolated.
function folders(shares) {
  return joinWords(shares.map(isolate));
}

function describeClient(client) {
  const shares = sharesOf(client);
  return shares.length ? `${clientLabel(client)}: ${folders(shares)}` : clientLabel(client);
}

function subject(request) {
  if (request.kind === 'share') {
    return `the shared folder ${isolate(request.share)} of ${clientLabel(request.clients[0])}`;
  }
  const n = request.clients.length;
  return n === 1 ? `the pairing of ${clientLabel(request.clients[0])}` : `the pairings of ${n} clients`;
}

// Resolves to true when the administrator confirms `request`.
export function confirmRelease(request) {
  const dialog = $('confirm');
  const list = $('confirm-list');
  list.replaceChildren();
  $('confirm-more').textContent = '';
  if (request.kind === 'share') {
    const client = request.clients[0];
    const others = sharesOf(client).filter((s) => s !== request.share);
    fillText($('confirm-title'), `Release ${subject(request)}?`);
    fillText($('confirm-text'), `${clientLabel(client)} stops synchronising ${isolate(request.share)} to this ` +
      'server. ' + (others.length ? `Its other shared folders stay paired: ${folders(others)}.` :
      'It has no other shared folder, so its pairing ends.'));
    $('confirm-yes').textContent = 'Release shared folder';
  } else {
    const one = request.clients.length === 1;
    fillText($('confirm-title'), `End ${subject(request)}?`);
    fillText($('confirm-text'), one ?
      `These shared folders are released: ${folders(sharesOf(request.clients[0]))}. ` +
        'The client stops synchronising them to this server and can pair again later.' :
      'Every shared folder of these clients is released; the clients can pair again later:');
    if (!one) {
      for (const client of request.clients.slice(0, LISTED_IN_DIALOG)) {
        const li = document.createElement('li');
        fillText(li, describeClient(client));
        list.append(li);
      }
      const more = request.clients.length - LISTED_IN_DIALOG;
      if (more > 0) $('confirm-more').textContent = `and ${more} more.`;
    }
    $('confirm-yes').textContent = one ? 'End pairing' : `End ${request.clients.length} pairings`;
  }
  list.hidden = list.children.length === 0;
  return new Promise((resolve) => {
    const done = (answer) => {
      $('confirm-yes').removeEventListener('click', yes);
      $('confirm-no').removeEventListener('click', no);
      dialog.removeEventListener('close', no);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const yes = () => done(true);
    const no = () => done(false);
    $('confirm-yes').addEventListener('click', yes);
    $('confirm-no').addEventListener('click', no);
    dialog.addEventListener('close', no);  // Escape
    dialog.showModal();
    $('confirm-no').focus();
  });
}

// The account of what `request` released, from the records that "get"
// answered for its clients afterwards: {tone, lines, released}, released
// telling whether anything was, and lines[0] saying what.
export function account(request, after) {
  const still = new Map(after.map((c) => [c.id, sharesOf(c)]));
  if (request.kind === 'share') {
    const client = request.clients[0];
    const left = still.get(client.id) || [];
    if (left.includes(request.share)) {
      return {tone: 'warn', released: false, lines: [
        `The shared folder ${isolate(request.share)} of ${clientLabel(client)} was not released.`,
        'The server accepted the request but could not change the registry; its system log says why. ' +
          'Reload and try again.']};
    }
    return {tone: 'ok', released: true, lines: [
      `Released the shared folder ${isolate(request.share)} of ${clientLabel(client)}.`,
      left.length ? `${clientLabel(client)} still synchronises ${folders(left)}.` :
        `${clientLabel(client)} has no shared folder left, so it is no longer paired.`]};
  }
  const released = [];
  const kept = [];
  for (const client of request.clients) {
    // Folders paired since the list was read were not asked for.
    const left = (still.get(client.id) || []).filter((s) => sharesOf(client).includes(s));
    if (left.length) kept.push(`${clientLabel(client)} still has ${folders(left)}`);
    else released.push(clientLabel(client));
  }
  const lines = [];
  if (released.length) lines.push(`Ended the pairing of ${joinWords(released)}.`);
  if (kept.length) {
    lines.push(`Not released: ${kept.join('; ')}.`,
      'The server accepted the request but could not change the registry for these; its system log says why. ' +
        'Reload and try again.');
  }
  return {tone: kept.length ? (released.length ? 'warn' : 'error') : 'ok', released: released.length > 0, lines};
}

// Runs `request` after confirmation. ui: {setBusy(bool), setStatus(tone,
// ...lines), setProgress(text)}. Resolves to {done, failure} where done is
// false when the administrator cancelled and failure describes an error.
export async function runRelease(request, ui) {
  if (!(await confirmRelease(request))) return {done: false};
  const what = subject(request);
  const started = Date.now();
  ui.setBusy(true);
  ui.setStatus('busy', `${request.kind === 'share' ? 'Releasing' : 'Ending'} ${what}...`);
  let slow = false;
  const timer = setInterval(() => {
    const elapsed = Date.now() - started;
    ui.setProgress(`Working for ${Math.round(elapsed / 1000)} s. The controls that end pairings wait until ` +
      'the server answers.');
    if (!slow && elapsed >= SLOW_MS) {
      slow = true;
      ui.setStatus('busy', `Still working on ${what}.`,
        'Another program may be holding the registry lock; the server waits for it, up to its time limit.');
    }
  }, 1000);
  const ids = request.kind === 'share' ? [request.share] : request.clients.map((c) => c.id);
  try {
    await endPairings(ids, {shares: request.kind === 'share'});
  } catch (e) {
    const d = describe(e);
    const lines = [`Could not end ${what}${codeNote(d)}.`, d.meaning, d.next];
    // A request cut at the deadline or lost on the way may have done part
    // of its work: say what it did, when that can be found out.
    if (mayHaveRun(e)) {
      try {
        const result = account(request, await getClients(request.clients.map((c) => c.id)));
        if (result.released) lines.push(`Meanwhile: ${result.lines[0]}`);
      } catch {
        // The failure above says enough.
      }
    }
    return finish(ui, timer, {done: true, failure: d, lines});
  }
  let after;
  try {
    after = await getClients(request.clients.map((c) => c.id));
  } catch (e) {
    // The request itself went through: that stays the outcome, and the
    // failed check is told after it.
    const d = describe(e);
    return finish(ui, timer, {done: true, tone: 'warn', lines: [
      `The server accepted the request to end ${what}.`,
      {aside: `Checking what it released failed${codeNote(d)}: ${d.meaning} Reload to see the list as it is now.`}]});
  }
  const result = account(request, after);
  return finish(ui, timer, {done: true, tone: result.tone, lines: result.lines});
}

function mayHaveRun(error) {
  return error.kind === 'no-answer' || (error.kind === 'code' && error.code === 100);
}

function finish(ui, timer, outcome) {
  clearInterval(timer);
  ui.setProgress('');
  ui.setBusy(false);
  ui.setStatus(outcome.failure ? 'error' : outcome.tone, ...outcome.lines);
  return outcome;
}

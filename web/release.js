// Ending pairings: ask first, naming what goes (and for many, with their
// number typed back); send the identifiers in batches that fit the
// server's body limit and take a few seconds each at the rate measured so
// far, one after another, with the progress shown and a way to stop after
// the current batch; then tell what was released, from the outcome that the
// server keeps of each call (from a server that keeps none, from a "get"),
// since the "delete" itself answers success either way.
import {callOutcome, deleteBodySize, endPairings, getClients, newRequestId} from './api.js';
import {describe} from './errors.js';
import {exportIds} from './export.js';
import {$} from './dom.js';
import {clientLabel, codeNote, fillText, formatCount, isolate, joinWords, sharesOf, TYPED_ABOVE, typedNumber}
  from './view.js';

const LISTED_IN_DIALOG = 20;
// The outcome of more clients than this is told in counts, the names behind
// a disclosure.
const NAMED_IN_STATUS = 5;
// The names listed in that disclosure; the download holds them all.
const LISTED_IN_OUTCOME = 200;
// A batch aims to take this long at the rate measured so far; the first one,
// with no rate yet, is sized by a guess, and a batch grows at most GROWTH
// times.
const BATCH_MS = 3000;
const GROWTH = 4;
// The time per client guessed before anything has been measured (for the
// first batch, and for telling whether a call is slow).
const GUESSED_MS_PER_CLIENT = 150;
const FIRST_BATCH = Math.ceil(BATCH_MS / GUESSED_MS_PER_CLIENT);
// A call slower than this, and than SLOW_FACTOR times what its size makes
// expected, is waiting for something: most likely the registry lock.
const SLOW_MS = 3000;
const SLOW_FACTOR = 3;
// While a call that ran past the server's deadline goes on, its outcome is
// asked for this often.
const POLL_MS = 1000;
// A server too busy to take a batch (503: nothing ran) is asked again after
// these pauses, then the release stops.
const BUSY_PAUSES_MS = [1000, 2000, 4000];
// The largest body the server takes (the page is served with it, a copy of
// the page opened without a server has the default), less room for what
// the count of bytes may miss; lowered when the server answers 413 all the
// same.
let bodyLimit = (Number(document.body.dataset.maxBody) || 64 * 1024) - 256;

// The largest body a request of a release may have now.
export function requestBodyLimit() {
  return bodyLimit;
}

// Milliseconds per client of the batches sent so far from this page (null
// before the first): the next batch is sized by it.
let msPerClient = null;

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
  const label = client.server === undefined ? clientLabel(client) : `${isolate(client.server)}: ${clientLabel(client)}`;
  return shares.length ? `${label}: ${folders(shares)}` : label;
}

// On a console, each record names its server (`server`): " on nas1", " on 3
// servers"; "" for the records of the one server that serves the page.
function where(clients) {
  if (clients.length === 0 || clients[0].server === undefined) return '';
  const servers = new Set(clients.map((c) => c.server));
  return servers.size === 1 ? ` on ${isolate(clients[0].server)}` : ` on ${formatCount(servers.size)} servers`;
}

// On a console, how many of `clients` each server has: " on its server
// (nas1: 3, nas2: 1)"; "" for the records of one server.
function perServer(clients) {
  if (clients[0].server === undefined) return '';
  const counts = new Map();
  for (const c of clients) counts.set(c.server, (counts.get(c.server) || 0) + 1);
  return ` on its server (${[...counts].map(([server, n]) => `${isolate(server)}: ${formatCount(n)}`).join(', ')})`;
}

// The server of `client` in a sentence.
function serverOf(client) {
  return client.server === undefined ? 'this server' : isolate(client.server);
}

export function subject(request) {
  const on = where(request.clients);
  if (request.kind === 'share') {
    return `the shared folder ${isolate(request.share)} of ${clientLabel(request.clients[0])}${on}`;
  }
  const n = request.clients.length;
  return n === 1 ? `the pairing of ${clientLabel(request.clients[0])}${on}` :
    `the pairings of ${formatCount(n)} clients${on}`;
}

// Resolves to true when the administrator confirms `request`. Ending more
// than TYPED_ABOVE pairings asks for their number typed, and so does any
// request whose `typed` is set.
export function confirmRelease(request) {
  const dialog = $('confirm');
  const list = $('confirm-list');
  list.replaceChildren();
  $('confirm-more').textContent = '';
  const n = request.clients.length;
  const typed = request.typed ?? (request.kind === 'clients' && n > TYPED_ABOVE);
  if (request.kind === 'share') {
    const client = request.clients[0];
    const others = sharesOf(client).filter((s) => s !== request.share);
    fillText($('confirm-title'), `Release ${subject(request)}?`);
    fillText($('confirm-text'), `${clientLabel(client)} stops synchronising ${isolate(request.share)} to ` +
      `${serverOf(client)}. ` +
      (others.length ? `Its other shared folders stay paired: ${folders(others)}.` :
      'It has no other shared folder, so its pairing ends.'));
    $('confirm-yes').textContent = 'Release shared folder';
  } else {
    const one = n === 1;
    fillText($('confirm-title'), `End ${subject(request)}?`);
    fillText($('confirm-text'), one ?
      `These shared folders are released: ${folders(sharesOf(request.clients[0]))}. ` +
        `The client stops synchronising them to ${serverOf(request.clients[0])} and can pair again later.` :
      `Every shared folder of these clients is released${perServer(request.clients)}; ` +
        'the clients can pair again later:');
    if (!one) {
      for (const client of request.clients.slice(0, LISTED_IN_DIALOG)) {
        const li = document.createElement('li');
        fillText(li, describeClient(client));
        list.append(li);
      }
      const more = n - LISTED_IN_DIALOG;
      if (more > 0) $('confirm-more').textContent = `and ${formatCount(more)} more.`;
    }
    $('confirm-yes').textContent = one ? 'End pairing' : `End ${formatCount(n)} pairings`;
  }
  list.hidden = list.children.length === 0;
  const number = $('confirm-number');
  $('confirm-count').hidden = !typed;
  fillText($('confirm-count-label'),
    `To end ${formatCount(n)} ${n === 1 ? 'pairing' : 'pairings'}${where(request.clients)}, type their number, ` +
    `${formatCount(n)}:`);
  number.value = '';
  const check = () => {
    $('confirm-yes').disabled = typed && typedNumber(number.value) !== n;
  };
  check();
  // A request that can be tried without acting (request.dryRun(): a text
  // of what it would do) offers that first.
  const tryIt = $('confirm-check');
  const tried = $('confirm-checked');
  tryIt.hidden = !request.dryRun;
  tryIt.disabled = false;
  tried.hidden = true;
  const dryRun = async () => {
    tryIt.disabled = true;
    tried.hidden = false;
    tried.textContent = 'Checking what it would do...';
    try {
      fillText(tried, await request.dryRun());
    } finally {
      tryIt.disabled = false;
    }
  };
  return new Promise((resolve) => {
    const done = (answer) => {
      tryIt.removeEventListener('click', dryRun);
      $('confirm-yes').removeEventListener('click', yes);
      $('confirm-no').removeEventListener('click', no);
      number.removeEventListener('input', check);
      number.removeEventListener('keydown', enter);
      dialog.removeEventListener('close', no);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const yes = () => done(true);
    const no = () => done(false);
    const enter = (event) => {
      if (event.key === 'Enter' && !$('confirm-yes').disabled) done(true);
    };
    tryIt.addEventListener('click', dryRun);
    $('confirm-yes').addEventListener('click', yes);
    $('confirm-no').addEventListener('click', no);
    number.addEventListener('input', check);
    number.addEventListener('keydown', enter);
    dialog.addEventListener('close', no);  // Escape
    dialog.showModal();
    (typed ? number : $('confirm-no')).focus();
  });
}

// ------------------------------------------------------------ batches

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The size of the next batch after one of `previous` clients (0: the first).
function batchSize(previous) {
  if (msPerClient === null) return FIRST_BATCH;
  const fit = Math.max(1, Math.floor(BATCH_MS / msPerClient));
  return previous ? Math.min(fit, previous * GROWTH) : fit;
}

// How many of `ids` from `from`, at most `size`, fit one request's body.
function fitting(ids, from, size, shares) {
  let low = 1;
  let high = Math.min(size, ids.length - from);
  if (deleteBodySize(ids.slice(from, from + high), shares) <= bodyLimit) return high;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (deleteBodySize(ids.slice(from, from + mid), shares) <= bodyLimit) low = mid;
    else high = mid - 1;
  }
  return low;
}

// A failure after which the call may have run, in part or whole: no answer,
// a worker that stopped, the deadline passed.
export function mayHaveRun(error) {
  return error.kind === 'no-answer' || error.kind === 'unreachable' ||
    (error.kind === 'code' && error.code === 100 && error.httpStatus !== 503);
}

// What the batch `ids` released, from a "get" of their clients: {gone,
// still} (identifiers of `ids`).
async function readBack(request, ids) {
  if (request.kind === 'share') {
    const [after] = await getClients([request.clients[0].id]);
    const still = after && sharesOf(after).includes(request.share);
    return {gone: still ? [] : ids, still: still ? ids : []};
  }
  const asked = new Map(request.clients.map((c) => [c.id, c]));
  const still = new Set();
  for (const client of await getClients(ids)) {
    // Folders paired since the list was read were not asked for.
    const before = sharesOf(asked.get(client.id) || client);
    if (sharesOf(client).some((s) => before.includes(s))) still.add(client.id);
  }
  return {gone: ids.filter((id) => !still.has(id)), still: [...still]};
}

// What the call `requestId` on `ids` released once it has ended: {gone,
// still, never, kept}, from the outcome that the server kept (kept: true),
// asked again while the call goes on past the server's deadline (`waiting`
// is told so); or from a "get" when the server keeps none, could not read
// the registry afterwards, or its outcome cannot be asked for.
async function whatItDid(request, ids, requestId, waiting) {
  for (;;) {
    let found = null;
    try {
      found = await callOutcome(requestId);
    } catch {
      // A "get" tells it all the same.
    }
    if (found && found.finished === false) {
      waiting();
      await sleep(POLL_MS);
      continue;
    }
    if (!found || found.read_back_failed || !Array.isArray(found.gone)) {
      return {...await readBack(request, ids), never: [], kept: false};
    }
    return {gone: found.gone.map(String), still: (found.still_paired || []).map(String),
      never: (found.never_paired || []).map(String), kept: true};
  }
}

// Sends one batch: {gone, still, never, failed, unchecked, failure}
// (identifiers of `ids`: failed those whose call failed, unchecked those of
// a call that went through but whose outcome could not be read; failure
// the description of that error), or {tooLarge: true} for a body that the
// server would not take.
async function sendBatch(request, ids, watch) {
  const shares = request.kind === 'share';
  const none = {gone: [], still: [], never: [], failed: [], unchecked: []};
  const failedAll = (error) => ({...none, failed: ids, failure: describe(error)});
  for (let attempt = 0; ; ++attempt) {
    const requestId = newRequestId();
    let error = null;
    try {
      await endPairings(ids, {shares, requestId});
    } catch (e) {
      error = e;
    }
    performance.mark('delete-answered');
    if (error && error.httpStatus === 413) return {tooLarge: true};
    if (error && error.httpStatus === 503 && attempt < BUSY_PAUSES_MS.length) {
      watch.busy();
      await sleep(BUSY_PAUSES_MS[attempt]);
      continue;
    }
    if (error && !mayHaveRun(error)) return failedAll(error);
    if (error && error.httpStatus === 504) watch.pastDeadline();
    let found;
    try {
      found = await whatItDid(request, ids, requestId, watch.pastDeadline);
      performance.mark('outcome-read');
    } catch (e) {
      // Neither the outcome nor a "get" could be read: what the call did
      // is not known. The call's own failure is told, or that the check of
      // a call that went through failed.
      return error ? failedAll(error) : {...none, unchecked: ids, failure: describe(e)};
    }
    // The outcome that the server kept is that of the whole call, however
    // it was answered; a "get" after a failed call tells what it did before
    // it was cut, and the rest failed.
    if (!error || found.kept) return {...none, ...found, failure: null};
    const gone = new Set(found.gone);
    return {...none, gone: found.gone, failed: ids.filter((id) => !gone.has(id)), failure: describe(error)};
  }
}

// ----------------------------------------------------------- progress

// "about 40 s left", "about 3 min left".
function timeLeft(ms) {
  if (!(ms > 0)) return '';
  const s = Math.max(1, Math.round(ms / 1000));
  return s < 90 ? `about ${s} s left` : `about ${Math.round(s / 60)} min left`;
}

// The progress block: a bar with "done of total" and the time left, and the
// button that stops after the current batch, for a release of more than one
// client; the time it has worked for, for one.
export class Progress {
  constructor(total, many) {
    this.total = total;
    this.many = many;
    this.stopping = false;
    this.note = '';
    $('progress').hidden = false;
    $('progress-bar').hidden = !many;
    $('progress-bar').max = total;
    $('progress-bar').value = 0;
    $('stop').hidden = !many;
    $('stop').disabled = false;
    $('stop').textContent = 'Stop after this batch';
    this.onStop = () => {
      this.stopping = true;
      $('stop').disabled = true;
      $('stop').textContent = 'Stopping after this batch...';
    };
    $('stop').addEventListener('click', this.onStop);
    this.show(0, null, 0);
  }

  // `done` of the total handled, `leftMs` the time the rest should take,
  // `elapsed` the time the current call has taken.
  show(done, leftMs, elapsed) {
    $('progress-bar').value = done;
    let text;
    if (this.many) {
      const left = timeLeft(leftMs);
      text = `${formatCount(done)} of ${formatCount(this.total)} done${left ? `, ${left}` : ''}.`;
    } else {
      text = `Working for ${Math.round(elapsed / 1000)} s. The controls that end pairings wait until the server answers.`;
    }
    $('progress-text').textContent = this.note ? `${text} ${this.note}` : text;
  }

  end() {
    $('stop').removeEventListener('click', this.onStop);
    $('progress').hidden = true;
  }
}

// Runs `request` after confirmation. ui: {setBusy(bool), setStatus(tone,
// ...lines), progressed({gone, updated}) after each batch, retry(clients)
// (the button of the outcome), host() (for a file's name)}. Resolves to
// {done, failure, gone, updated}: done false when the administrator
// cancelled; failure describes an error that stopped the release; gone the
// identifiers of the clients no longer paired, updated the records of
// clients that lost some of their shared folders.
export async function runRelease(request, ui) {
  if (!(await confirmRelease(request))) return {done: false};
  const what = subject(request);
  const shares = request.kind === 'share';
  const ids = shares ? [request.share] : request.clients.map((c) => c.id);
  const many = ids.length > 1;
  ui.setBusy(true);
  const working = `${shares ? 'Releasing' : 'Ending'} ${what}...`;
  ui.setStatus('busy', working);
  const progress = new Progress(ids.length, many);
  const result = {gone: new Set(), still: new Set(), failed: new Map(), unchecked: new Set(), stopped: false,
    failure: null};
  let from = 0;
  let previous = 0;
  let doneAt = 0;
  let call = null;  // {started, size, late}: the call in flight
  const timer = setInterval(() => {
    if (!call) return;
    const elapsed = Date.now() - call.started;
    const rate = msPerClient ?? GUESSED_MS_PER_CLIENT;
    const left = msPerClient === null ? null : Math.max(0, (ids.length - doneAt) * rate - elapsed);
    progress.show(doneAt, left, elapsed);
    // Only a call that takes far longer than its size explains is waiting:
    // then most likely for the registry lock.
    if (!call.late && !call.slow && elapsed >= Math.max(SLOW_MS, SLOW_FACTOR * call.size * rate)) {
      call.slow = true;
      ui.setStatus('busy', `Still working on ${what}.`,
        'Another program may be holding the registry lock; the server waits for it, up to its time limit.');
    }
  }, 1000);
  const watch = {
    busy() {
      progress.note = 'The server is busy; asking again in a moment.';
    },
    pastDeadline() {
      if (call) call.late = true;
      progress.note = 'The server\'s time limit passed; the release goes on there, and the page waits for it.';
      ui.setStatus('busy', `Still working on ${what}.`, progress.note);
    },
  };
  while (from < ids.length) {
    if (progress.stopping) {
      result.stopped = true;
      break;
    }
    const size = fitting(ids, from, batchSize(previous), shares);
    const batch = ids.slice(from, from + size);
    call = {started: Date.now(), size, late: false, slow: false};
    const outcome = await sendBatch(request, batch, watch);
    const took = Date.now() - call.started;
    if (call.slow || call.late) ui.setStatus('busy', working);
    call = null;
    progress.note = '';
    if (outcome.tooLarge) {
      // The server takes less than it told: below this body from now on.
      bodyLimit = deleteBodySize(batch, shares) - 1;
      if (size === 1) {
        result.failed.set(batch[0], describe({kind: 'bad-answer', httpStatus: 413}));
        result.failure = result.failed.get(batch[0]);
        ++from;
      }
      continue;
    }
    for (const id of [...outcome.gone, ...outcome.never]) result.gone.add(id);
    for (const id of outcome.still) result.still.add(id);
    for (const id of outcome.failed) result.failed.set(id, outcome.failure);
    for (const id of outcome.unchecked) result.unchecked.add(id);
    for (const id of batch) {
      if (!result.gone.has(id) && !result.failed.has(id) && !result.unchecked.has(id)) result.still.add(id);
    }
    from += size;
    doneAt = from;
    // The list shows what went as the batches go; after the last one, the
    // caller draws it once with the outcome.
    if (from < ids.length && !progress.stopping) ui.progressed?.(changes(request, result));
    if (outcome.failure) {
      // The rest is not sent: what failed one batch fails the next.
      result.failure = outcome.failure;
      break;
    }
    if (!shares) {
      const sample = took / size;
      msPerClient = msPerClient === null ? sample : (msPerClient + sample) / 2;
    }
    previous = size;
    progress.show(doneAt, (ids.length - doneAt) * (msPerClient ?? 0), 0);
  }
  result.notSent = ids.length - from;
  clearInterval(timer);
  progress.end();
  ui.setBusy(false);
  const told = account(request, result, ui);
  ui.setStatus(told.tone, ...told.lines);
  return {done: true, failure: result.failure, tone: told.tone, ...changes(request, result)};
}

// What the list shows differently after `result`: {gone, updated}, gone
// the identifiers of clients no longer paired, updated the new records of
// clients that lost some shared folders.
function changes(request, result) {
  const gone = new Set();
  const updated = new Map();
  if (request.kind === 'share') {
    if (result.gone.has(request.share)) {
      const client = request.clients[0];
      const left = sharesOf(client).filter((s) => s !== request.share);
      if (left.length === 0) gone.add(client.id);
      else updated.set(client.id, {...client, additional: {...client.additional, sync_shares: left}});
    }
  } else {
    for (const id of result.gone) gone.add(id);
  }
  return {gone, updated};
}

// ------------------------------------------------------------ outcome

// The account of a release: {tone, lines}, lines[0] saying what happened.
function account(request, result, ui) {
  if (request.kind === 'share') return shareAccount(request, result);
  const clients = request.clients;
  const released = clients.filter((c) => result.gone.has(c.id));
  const still = clients.filter((c) => result.still.has(c.id));
  const failed = clients.filter((c) => result.failed.has(c.id));
  const unchecked = clients.filter((c) => result.unchecked.has(c.id));
  if (unchecked.length === clients.length) return uncheckedAccount(request, result.failure);
  const tone = released.length === clients.length ? 'ok' :
    released.length || unchecked.length ? 'warn' : 'error';
  const lines = clients.length <= NAMED_IN_STATUS ? namedAccount(request, released, still, failed, result) :
    countedAccount(request, released, still, failed, result, ui);
  if (unchecked.length) {
    lines.push({aside: `Checking what the server released of ${formatCount(unchecked.length)} failed` +
      `${codeNote(result.failure)}: ${result.failure.meaning} Reload to see the list as it is now.`});
  }
  return {tone, lines};
}

// A release that went through, but whose outcome could not be read.
function uncheckedAccount(request, failure) {
  return {tone: 'warn', lines: [`The server accepted the request to end ${subject(request)}.`,
    {aside: `Checking what it released failed${codeNote(failure)}: ${failure.meaning} ` +
      'Reload to see the list as it is now.'}]};
}

const stillHas = (client) => `${clientLabel(client)} still has ${folders(sharesOf(client))}`;
const NOT_CHANGED = 'The server accepted the request but could not change the registry for these; ' +
  'its system log says why. Reload and try again.';

function failureLines(what, failure) {
  return [`Could not end ${what}${codeNote(failure)}.`, failure.meaning, failure.next];
}

// A few clients: each named in the sentences.
function namedAccount(request, released, still, failed, result) {
  const lines = [];
  if (failed.length && !released.length && !still.length) {
    return failureLines(subject(request), result.failure);
  }
  if (released.length) lines.push(`Ended the pairing of ${joinWords(released.map(clientLabel))}.`);
  if (still.length) lines.push(`Not released: ${still.map(stillHas).join('; ')}.`, NOT_CHANGED);
  if (failed.length) {
    const d = result.failure;
    lines.push(`Could not end the pairing of ${joinWords(failed.map(clientLabel))}${codeNote(d)}: ${d.meaning}`);
  }
  if (result.notSent) lines.push(`Not sent: ${formatCount(result.notSent)}; they stay selected.`);
  return lines;
}

// Many clients: the counts, then the ones not released behind a
// disclosure, with their download and a retry.
function countedAccount(request, released, still, failed, result, ui) {
  const n = request.clients.length;
  const counts = [`${formatCount(still.length)} still paired`, `${formatCount(failed.length)} failed`];
  const lines = [`Ended ${formatCount(released.length)} of ${formatCount(n)} pairings` +
    (released.length === n ? '.' : `: ${counts.join(', ')}.`)];
  if (result.stopped || result.notSent) {
    lines.push({aside: `${result.stopped ? 'Stopped' : 'Stopped after a failure'}: ` +
      `${formatCount(result.notSent)} not sent; they stay selected.`});
  }
  if (failed.length) lines.push({aside: `A request failed${codeNote(result.failure)}: ${result.failure.meaning}`});
  const notReleased = [...still, ...failed];
  if (notReleased.length) lines.push({node: notReleasedBlock(notReleased, still, result, ui)});
  return lines;
}

function notReleasedBlock(notReleased, still, result, ui) {
  const box = document.createElement('div');
  box.className = 'outcome-more';
  const details = document.createElement('details');
  const summary = document.createElement('summary');
  summary.textContent = `The ${formatCount(notReleased.length)} not released`;
  const list = document.createElement('ul');
  const stillSet = new Set(still);
  for (const client of notReleased.slice(0, LISTED_IN_OUTCOME)) {
    const li = document.createElement('li');
    const failure = result.failed.get(client.id);
    fillText(li, stillSet.has(client) ? stillHas(client) :
      `${clientLabel(client)}: failed${codeNote(failure)}`);
    list.append(li);
  }
  details.append(summary, list);
  if (notReleased.length > LISTED_IN_OUTCOME) {
    const more = document.createElement('p');
    more.textContent = `and ${formatCount(notReleased.length - LISTED_IN_OUTCOME)} more (all in the download).`;
    details.append(more);
  }
  if (still.length) {
    const why = document.createElement('p');
    why.textContent = NOT_CHANGED;
    details.append(why);
  }
  const actions = document.createElement('div');
  actions.className = 'outcome-actions';
  const download = document.createElement('button');
  download.type = 'button';
  download.className = 'download-failed';
  download.textContent = 'Download the failed ids';
  download.addEventListener('click', () => exportIds(notReleased.map((c) => c.id), ui.host(), 'not-released'));
  const retry = document.createElement('button');
  retry.type = 'button';
  retry.className = 'retry-failed';
  retry.textContent = `Retry the failed (${formatCount(notReleased.length)})`;
  retry.addEventListener('click', () => ui.retry(notReleased));
  actions.append(download, retry);
  // The buttons first: in view however long the opened list is.
  box.append(actions, details);
  return box;
}

function shareAccount(request, result) {
  const client = request.clients[0];
  if (result.failed.size) return {tone: 'error', lines: failureLines(subject(request), result.failure)};
  if (result.unchecked.size) return uncheckedAccount(request, result.failure);
  if (!result.gone.has(request.share)) {
    return {tone: 'warn', lines: [
      `The shared folder ${isolate(request.share)} of ${clientLabel(client)} was not released.`,
      'The server accepted the request but could not change the registry; its system log says why. ' +
        'Reload and try again.']};
  }
  const left = sharesOf(client).filter((s) => s !== request.share);
  return {tone: 'ok', lines: [
    `Released the shared folder ${isolate(request.share)} of ${clientLabel(client)}.`,
    left.length ? `${clientLabel(client)} still synchronises ${folders(left)}.` :
      `${clientLabel(client)} has no shared folder left, so it is no longer paired.`]};
}

// Ending pairings through a console, on any of its servers: asked first as
// on one server (a release across servers, or of many, with the number
// typed back), sent to POST /fleet/v1/release in requests that fit the
// body limit, one after another, with the tag of the view the administrator
// saw; then each item's outcome, grouped by server, with "Retry the
// failed". The console sends each server its part in parallel and tries
// nothing twice by itself.
import {consoleRelease} from './api.js';
import {describe} from './errors.js';
import {exportCsv} from './export.js';
import {batchesOf, groupOutcomes, itemKey, needsTypedCount, outcomeWords, releaseBody, retryRecords,
  totalCounts} from './fleet_model.js';
import {confirmRelease, mayHaveRun, Progress, requestBodyLimit, subject} from './release.js';
import {clientLabel, codeNote, fillText, formatCount, isolate} from './view.js';

// The outcome of more items than this shows per server behind a disclosure,
// closed; the download holds them all.
const OPEN_UP_TO = 20;
// The items listed in that disclosure.
const LISTED_IN_OUTCOME = 200;

// What one action ends on a console: the pairings of `clients` (records
// that name their server), or the shared folder `share` of `clients[0]`;
// view() the tag of the view shown, for the dry run that the confirmation
// offers.
export function fleetRequest(clients, share, view) {
  const request = {kind: share ? 'share' : 'clients', clients, share: share || ''};
  request.typed = !share && needsTypedCount(clients);
  request.dryRun = () => dryRun(request, view());
  return request;
}

// The items that `request` sends: {server, id, client}.
function itemsOf(request) {
  return request.kind === 'share' ? [{server: request.clients[0].server, id: request.share, client: request.clients[0]}] :
    request.clients.map((client) => ({server: client.server, id: client.id, client}));
}

// What `request` would do now, in words: the console's dry run (nothing is
// released), told by outcome and, for what would not be released, by server.
async function dryRun(request, view) {
  const asked = itemsOf(request);
  const shares = request.kind === 'share';
  const answered = [];
  try {
    for (const batch of batchesOf(asked, requestBodyLimit(), {view, shares, dryRun: true})) {
      answered.push(...await consoleRelease(releaseBody(batch, {view, shares, dryRun: true})));
    }
  } catch (e) {
    const d = describe(e);
    return `The check failed${codeNote(d)}: ${d.meaning}`;
  }
  const groups = groupOutcomes(asked, answered);
  const counts = totalCounts(groups);
  const n = asked.length;
  if ((counts.would_release || 0) === n) return `All ${formatCount(n)} would be released now.`;
  const others = groups.map((g) => [g.server, Object.fromEntries(Object.entries(g.counts)
    .filter(([o]) => o !== 'would_release'))]).filter(([, c]) => Object.keys(c).length);
  return `Of ${formatCount(n)}, ${formatCount(counts.would_release || 0)} would be released now; ` +
    `${others.map(([server, c]) => `${isolate(server)}: ${countWords(c)}`).join('; ')}.`;
}

// A request that the console may have run before it failed: no answer, or
// one that a server in between cut off (HTTP 500, 502, 504).
function mayHaveRunOnConsole(error) {
  return mayHaveRun(error) || (error.kind === 'bad-answer' && [500, 502, 504].includes(error.httpStatus));
}

// Runs `request` after confirmation. ui: {setBusy(bool), setStatus(tone,
// ...lines), view() (the tag of the view shown), host() (for a file's
// name), retry(request)}. Resolves to {done, failure, released}: done
// false when the administrator cancelled; failure describes an error that
// stopped the release (failure.login: the session ended); released the
// keys (itemKey) of the records no longer paired.
export async function runFleetRelease(request, ui) {
  if (!(await confirmRelease(request))) return {done: false};
  const shares = request.kind === 'share';
  const asked = itemsOf(request);
  const view = ui.view();
  ui.setBusy(true);
  ui.setStatus('busy', `${shares ? 'Releasing' : 'Ending'} ${subject(request)}...`);
  const progress = new Progress(asked.length, asked.length > 1);
  const started = Date.now();
  let done = 0;
  const timer = setInterval(() => progress.show(done, null, Date.now() - started), 1000);
  const answered = [];
  let failure = null;
  for (const batch of batchesOf(asked, requestBodyLimit(), {view, shares})) {
    if (progress.stopping) break;
    try {
      answered.push(...await consoleRelease(releaseBody(batch, {view, shares})));
    } catch (e) {
      failure = describe(e);
      const outcome = mayHaveRunOnConsole(e) ? 'unknown' : 'failed';
      for (const item of batch) answered.push({server: item.server, id: item.id, outcome, error: failure.meaning});
      // What failed one request fails the next: the rest is not sent.
      break;
    }
    done += batch.length;
    progress.show(done, null, 0);
  }
  clearInterval(timer);
  progress.end();
  const named = new Set(answered.map(itemKey));
  for (const item of asked) {
    if (!named.has(itemKey(item))) {
      answered.push({server: item.server, id: item.id, outcome: 'not_sent',
        error: failure ? 'Not sent: the release stopped at the failure.' : 'Not sent: the release was stopped.'});
    }
  }
  ui.setBusy(false);
  const groups = groupOutcomes(asked, answered);
  const told = account(request, groups, failure, ui);
  ui.setStatus(told.tone, ...told.lines);
  performance.mark('fleet-release-told');
  const released = new Set();
  for (const g of groups) for (const i of g.items) if (i.outcome === 'released') released.add(itemKey(i.record.client));
  return {done: true, failure, released: shares ? new Set() : released, groups};
}

// "3 released, 1 failed" for `counts`, in the order of OUTCOMES.
function countWords(counts) {
  return Object.entries(counts).map(([o, n]) => `${formatCount(n)} ${outcomeWords(o)}`).join(', ');
}

// An item in a sentence: the client, or the shared folder of the client.
function itemLabel(item, shares) {
  const client = clientLabel(item.record.client);
  return shares ? `the shared folder ${isolate(item.id)} of ${client}` : client;
}

function itemLine(item, shares) {
  return `${itemLabel(item, shares)}: ${outcomeWords(item.outcome)}${item.reason ? ` (${item.reason})` : ''}`;
}

// The account of a release: {tone, lines}, lines[0] saying what happened,
// then the outcome of each item by server, and the retry.
function account(request, groups, failure, ui) {
  const shares = request.kind === 'share';
  const counts = totalCounts(groups);
  const n = groups.reduce((sum, g) => sum + g.items.length, 0);
  const released = counts.released || 0;
  const tone = released === n ? 'ok' : released || counts.unknown ? 'warn' : 'error';
  const lines = [];
  if (n === 1) {
    const item = groups[0].items[0];
    const on = ` on ${isolate(item.server)}`;
    const what = shares ? `the shared folder ${isolate(item.id)} of ${clientLabel(item.record.client)}${on}` :
      `the pairing of ${clientLabel(item.record.client)}${on}`;
    if (item.outcome === 'released') lines.push(`${shares ? 'Released' : 'Ended'} ${what}.`);
    else lines.push(`Not released: ${what} (${outcomeWords(item.outcome)}).`, item.reason);
  } else {
    const servers = groups.length;
    lines.push(`Ended ${formatCount(released)} of ${formatCount(n)} pairings on ${formatCount(servers)} ` +
      `${servers === 1 ? 'server' : 'servers'}` + (released === n ? '.' :
      `: ${countWords(Object.fromEntries(Object.entries(counts).filter(([o]) => o !== 'released')))}.`));
  }
  if (failure) {
    lines.push({aside: `A request to the console failed${codeNote(failure)}: ${failure.meaning} ${failure.next}`});
  }
  if (n > 1 || released < n) lines.push({node: outcomeBlock(request, groups, ui)});
  return {tone, lines};
}

// The outcome of each item, a section per server; the buttons that retry
// the items not released and download the whole outcome.
function outcomeBlock(request, groups, ui) {
  const shares = request.kind === 'share';
  const box = document.createElement('div');
  box.className = 'outcome-more fleet-outcome';
  const actions = document.createElement('div');
  actions.className = 'outcome-actions';
  const again = retryRecords(groups);
  if (again.length) {
    const retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'retry-failed';
    retry.textContent = `Retry the failed (${formatCount(again.length)})`;
    retry.addEventListener('click', () => ui.retry(shares ? request :
      fleetRequest(again.map((item) => item.client), '', ui.view)));
    actions.append(retry);
  }
  const download = document.createElement('button');
  download.type = 'button';
  download.className = 'download-outcome';
  download.textContent = 'Download the outcome';
  download.addEventListener('click', () => {
    const rows = groups.flatMap((g) => g.items.map((i) => [i.server, shares ? i.record.client.id : i.id,
      shares ? i.id : '', i.record.client.name || '', i.outcome, i.reason]));
    exportCsv('release-outcome', ui.host(), ['server', 'id', 'shared_folder', 'name', 'outcome', 'reason'], rows);
  });
  actions.append(download);

  const details = document.createElement('details');
  const n = groups.reduce((sum, g) => sum + g.items.length, 0);
  details.open = n <= OPEN_UP_TO;
  const summary = document.createElement('summary');
  summary.textContent = `Outcome by server (${formatCount(groups.length)})`;
  details.append(summary);
  let listed = 0;
  for (const group of groups) {
    const section = document.createElement('section');
    section.className = 'outcome-server';
    const head = document.createElement('h3');
    fillText(head, `${isolate(group.server)}: ${countWords(group.counts)}`);
    const list = document.createElement('ul');
    // The items not released first: they are the ones to act on.
    const items = [...group.items].sort((a, b) => (a.outcome === 'released') - (b.outcome === 'released'));
    for (const item of items) {
      if (listed >= LISTED_IN_OUTCOME) break;
      const li = document.createElement('li');
      li.dataset.outcome = item.outcome;
      fillText(li, itemLine(item, shares));
      list.append(li);
      ++listed;
    }
    section.append(head, list);
    details.append(section);
  }
  if (n > listed) {
    const more = document.createElement('p');
    more.textContent = `and ${formatCount(n - listed)} more (all in the download).`;
    details.append(more);
  }
  box.append(actions, details);
  return box;
}

// The page on a console over many servers, without its drawing: the
// filters and the address that keeps them, the words for a server's state
// and age, which rows may be released, when a release asks for its number
// typed, how a release is cut into requests, and its outcome grouped by
// server. Nothing here touches the page or the network.
import {TYPED_ABOVE} from './view.js';

export const SORTS = ['server', 'name', 'id'];
export const PAGE_SIZES = [10, 25, 50, 100, 500];
const DEFAULT_SIZE = 25;
const LABEL = 'label.';

// What the list shows: servers (names; none: every server), labels
// ({name: value}; each must match), query (the search), sortBy (one of
// SORTS; "server" is by server, then identifier), direction, offset, limit.
export function defaultFilters() {
  return {servers: [], labels: {}, query: '', sortBy: 'server', direction: 'asc', offset: 0, limit: DEFAULT_SIZE};
}

// The filters that an address's fragment names:
//   #server=nas1&server=nas2&label.site=berlin&q=text&sort=name&dir=desc&page=2&size=50
// every part optional; a part that does not read reads as its default.
export function filtersFromAddress(hash) {
  const fields = new URLSearchParams(String(hash).replace(/^#/, ''));
  const f = defaultFilters();
  f.servers = [...new Set(fields.getAll('server').filter(Boolean))].sort();
  for (const [name, value] of fields) {
    if (name.startsWith(LABEL) && name.length > LABEL.length && value) f.labels[name.slice(LABEL.length)] = value;
  }
  f.query = (fields.get('q') || '').trim();
  if (SORTS.includes(fields.get('sort'))) f.sortBy = fields.get('sort');
  if (fields.get('dir') === 'desc') f.direction = 'desc';
  const size = Number(fields.get('size'));
  if (PAGE_SIZES.includes(size)) f.limit = size;
  const page = Number(fields.get('page'));
  if (Number.isInteger(page) && page > 1) f.offset = (page - 1) * f.limit;
  return f;
}

// The fragment (without "#") that names `f`; "" for the defaults. The same
// view always gives the same text: servers and labels in order of name.
export function addressOfFilters(f) {
  const fields = new URLSearchParams();
  for (const server of [...f.servers].sort()) fields.append('server', server);
  for (const name of Object.keys(f.labels).sort()) fields.set(`${LABEL}${name}`, f.labels[name]);
  if (f.query) fields.set('q', f.query);
  if (f.sortBy !== 'server') fields.set('sort', f.sortBy);
  if (f.direction !== 'asc') fields.set('dir', f.direction);
  const page = Math.floor(f.offset / f.limit) + 1;
  if (page > 1) fields.set('page', String(page));
  if (f.limit !== DEFAULT_SIZE) fields.set('size', String(f.limit));
  return fields.toString();
}

// The query of GET /fleet/v1/clients for `f`: its page, or with `count`
// the number of every client that matches (limit 0), or with `all` every
// one of them (an export).
export function clientsQuery(f, {count = false, all = false} = {}) {
  const fields = new URLSearchParams();
  fields.set('offset', String(count || all ? 0 : f.offset));
  fields.set('limit', String(count ? 0 : all ? -1 : f.limit));
  fields.set('sort_by', f.sortBy);
  fields.set('sort_direction', f.direction);
  if (f.query) fields.set('q', f.query);
  for (const server of [...f.servers].sort()) fields.append('server', server);
  for (const name of Object.keys(f.labels).sort()) fields.set(`${LABEL}${name}`, f.labels[name]);
  return fields.toString();
}

// Every label name of `servers` (but "server") with the values they have:
// [[name, [values]]], both in order.
export function labelChoices(servers) {
  const names = new Map();
  for (const s of servers) {
    for (const [name, value] of Object.entries(s.labels || {})) {
      if (name === 'server' || name.startsWith('__')) continue;
      if (!names.has(name)) names.set(name, new Set());
      names.get(name).add(String(value));
    }
  }
  return [...names.keys()].sort().map((name) => [name, [...names.get(name)].sort()]);
}

// The names of the servers of `servers` whose clients `f` shows: those
// named (all when none is), with every label of the filters.
export function serversInScope(servers, f) {
  return servers.filter((s) => (f.servers.length === 0 || f.servers.includes(s.server)) &&
    Object.entries(f.labels).every(([name, value]) => s.labels && String(s.labels[name]) === value))
    .map((s) => s.server);
}

// ------------------------------------------------------------ servers

const STATE_WORDS = {
  never_seen: 'not reached yet',
  current: 'current',
  degraded: 'degraded',
  stale: 'stale',
  unreachable: 'unreachable',
  unauthorized: 'token refused',
  incompatible: 'incompatible',
};

// A server's state in words ("token refused" for unauthorized); a state
// this page does not know, as the console wrote it.
export function stateWords(state) {
  return STATE_WORDS[state] || String(state || 'unknown').replace(/_/g, ' ');
}

// How old a server's data is, in words: "no data" without any (age null or
// below 0), "4 s old", "3 min old", "2 h old", "5 days old".
export function ageWords(age) {
  if (typeof age !== 'number' || !(age >= 0)) return 'no data';
  const s = Math.floor(age);
  if (s < 90) return `${s} s old`;
  if (s < 90 * 60) return `${Math.round(s / 60)} min old`;
  if (s < 36 * 3600) return `${Math.round(s / 3600)} h old`;
  return `${Math.round(s / 86400)} days old`;
}

// A server's age `elapsed` seconds after it was read as `age`.
export function agedBy(age, elapsed) {
  return typeof age === 'number' && age >= 0 ? age + elapsed : age;
}

// ---------------------------------------------------------- selection

// The key of a record or an item of a release: its server and identifier.
export function itemKey({server, id}) {
  return JSON.stringify([server, id]);
}

// Why the row `client` cannot be selected for a release: {mark, text}
// (a word or two for the row, the sentence that explains it), or null
// when it can. `server` is its server's entry of /fleet/v1/servers (null
// when the console no longer lists it). Only rows of a current server that
// the console may act on, read while current, can be.
export function whyNotSelectable(client, server) {
  if (!server) return {mark: 'not in inventory', text: `${client.server} is no longer in the console's inventory.`};
  if (client.stale || server.state !== 'current') {
    return {mark: 'stale', text: `This row is from data of ${server.server} that is not current ` +
      `(${stateWords(server.state)}, ${ageWords(server.age)}); it can be released once the server is current again.`};
  }
  if (!server.can_release) {
    return {mark: 'view only', text: `${server.server} is view-only: the console holds only its read-only token.`};
  }
  return null;
}

// Whether releasing `items` asks for their number typed first: a release
// across servers, or of more than TYPED_ABOVE.
export function needsTypedCount(items) {
  return items.length > TYPED_ABOVE || (items.length > 1 && new Set(items.map((i) => i.server)).size > 1);
}

// ------------------------------------------------------------ release

// The body of POST /fleet/v1/release.
export function releaseBody(items, {view = '', shares = false, dryRun = false} = {}) {
  const body = {items: items.map(({server, id}) => ({server, id})), id_type: shares ? 'sync_share' : '',
    dry_run: dryRun};
  if (view) body.view = view;
  return JSON.stringify(body);
}

// `items` cut into runs whose bodies are at most `limit` bytes, in order.
// An item whose body alone is larger is a run of its own (the console
// answers it 413).
export function batchesOf(items, limit, options = {}) {
  const size = (list) => new TextEncoder().encode(releaseBody(list, options)).length;
  const batches = [];
  let from = 0;
  while (from < items.length) {
    let low = 1;
    let high = items.length - from;
    while (low < high) {
      const mid = Math.ceil((low + high) / 2);
      if (size(items.slice(from, from + mid)) <= limit) low = mid;
      else high = mid - 1;
    }
    batches.push(items.slice(from, from + low));
    from += low;
  }
  return batches;
}


const OUTCOME_WORDS = {
  released: 'released',
  still_paired: 'still paired',
  unknown: 'not known whether released',
  failed: 'failed',
  refused: 'refused, not sent',
  not_sent: 'not sent',
  would_release: 'would be released',
  not_listed: 'not listed now',
};

export function outcomeWords(outcome) {
  return OUTCOME_WORDS[outcome] || String(outcome).replace(/_/g, ' ');
}

// The outcomes that "Retry the failed" sends again: all but released (and
// those of a dry run). not_sent: the page stopped before it sent the item.
const RETRIED = new Set(['still_paired', 'unknown', 'failed', 'refused', 'not_sent']);

const serverOrder = new Intl.Collator(undefined, {numeric: true});

// The outcome of a release of `asked` (records or items {server, id}) from
// the console's `answered` items ({server, id, outcome, error or
// reason}), grouped by server in order of name: [{server, items: [{server,
// id, record, outcome, reason}], counts: {outcome: n}}]. An item the
// answer does not name is "unknown": the console may have sent it.
export function groupOutcomes(asked, answered) {
  const found = new Map();
  for (const a of answered || []) {
    if (a && typeof a.server === 'string' && typeof a.id === 'string') found.set(itemKey(a), a);
  }
  const groups = new Map();
  for (const record of asked) {
    const a = found.get(itemKey(record));
    const outcome = a && typeof a.outcome === 'string' ? a.outcome : 'unknown';
    const reason = a ? a.error || a.reason || '' : 'The console named no outcome for it.';
    if (!groups.has(record.server)) groups.set(record.server, {server: record.server, items: [], counts: {}});
    const group = groups.get(record.server);
    group.items.push({server: record.server, id: record.id, record, outcome, reason});
    group.counts[outcome] = (group.counts[outcome] || 0) + 1;
  }
  return [...groups.values()].sort((a, b) => serverOrder.compare(a.server, b.server));
}

// The records of `groups` that "Retry the failed" sends again.
export function retryRecords(groups) {
  return groups.flatMap((g) => g.items.filter((i) => RETRIED.has(i.outcome)).map((i) => i.record));
}

// The counts of every group together: {outcome: n}.
export function totalCounts(groups) {
  const counts = {};
  for (const g of groups) for (const [o, n] of Object.entries(g.counts)) counts[o] = (counts[o] || 0) + n;
  return counts;
}

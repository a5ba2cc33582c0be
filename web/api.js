// Calls of the API VORN.QEL.Server.Pair, version 1, from the page.

const ENTRY = '/webapi/entry.cgi';
// Longer than the server's own deadline (30 s by default), so that the
// server's answer for a request that ran too long is the one shown.
const NO_ANSWER_MS = 90000;

// A failed call. kind: 'code' (the API answered error `code`), 'unreachable'
// (no HTTP answer), 'no-answer' (none in time) or 'bad-answer' (an answer
// that is not the API's JSON envelope).
export class ApiError extends Error {
  constructor(kind, code = 0, httpStatus = 0) {
    super(kind === 'code' ? `error ${code}` : kind);
    this.kind = kind;
    this.code = code;
    this.httpStatus = httpStatus;
  }
}

// Calls `method` with `params` (each sent as JSON text, as the API decodes
// its fields) and resolves to the answer's data; rejects with an ApiError.
export async function call(method, params = {}) {
  return (await exchange(method, params)).data;
}

// The call itself: {data, tag, unchanged}. A POST unless `tag` is given:
// then a GET that names it in If-None-Match, which the server answers 304
// (unchanged: true, no data) while the answer would be the same. tag: the
// answer's ETag, "" when it has none. requestId: sent as X-Request-Id, the
// name under which the server keeps the outcome of a "delete".
async function exchange(method, params, tag = null, requestId = '') {
  const fields = new URLSearchParams({api: 'VORN.QEL.Server.Pair', version: '1', method});
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined) fields.append(name, JSON.stringify(value));
  }
  const conditional = tag !== null;
  const headers = conditional && tag ? {'If-None-Match': tag} : {};
  if (requestId) headers['X-Request-Id'] = requestId;
  let answer;
  try {
    answer = await fetch(conditional ? `${ENTRY}?${fields}` : ENTRY, {
      method: conditional ? 'GET' : 'POST',
      body: conditional ? undefined : fields,
      headers,
      credentials: 'same-origin',
      // The page is served with no-referrer, which keeps its address from
      // other sites; to its own server it names itself (Origin and Referer),
      // which the server checks for cookie requests.
      referrerPolicy: 'same-origin',
      cache: 'no-store',
      signal: AbortSignal.timeout(NO_ANSWER_MS),
    });
  } catch (e) {
    throw new ApiError(e && e.name === 'TimeoutError' ? 'no-answer' : 'unreachable');
  }
  if (conditional && answer.status === 304) return {data: null, tag, unchanged: true};
  return {data: await envelopeData(answer), tag: answer.headers.get('ETag') || '', unchanged: false};
}

// The data of an answer in the API's envelope; rejects with an ApiError for
// an error envelope or an answer without one (which keeps its HTTP status:
// the server's front end answers a body too large or too many connections
// in plain text).
async function envelopeData(answer) {
  let envelope;
  try {
    envelope = await answer.json();
  } catch {
    throw new ApiError('bad-answer', 0, answer.status);
  }
  return dataOf(envelope, answer.status);
}

function dataOf(envelope, httpStatus) {
  if (!envelope || typeof envelope.success !== 'boolean') throw new ApiError('bad-answer', 0, httpStatus);
  if (!envelope.success) {
    const code = envelope.error && Number.isInteger(envelope.error.code) ? envelope.error.code : 0;
    throw code ? new ApiError('code', code, httpStatus) : new ApiError('bad-answer', 0, httpStatus);
  }
  return envelope.data;
}

// A GET of one of the server's own routes with the session: the answer's
// Response, or an ApiError when none came.
async function fetchRoute(address, headers = {}) {
  try {
    return await fetch(address, {credentials: 'same-origin', referrerPolicy: 'same-origin', cache: 'no-store',
      headers, signal: AbortSignal.timeout(NO_ANSWER_MS)});
  } catch (e) {
    throw new ApiError(e && e.name === 'TimeoutError' ? 'no-answer' : 'unreachable');
  }
}

// The page sorts and pages the list itself; it always asks in the API's
// order of identifiers, so that one answer (and its tag) serves every view.
const LIST_PARAMS = {sort_by: 'id', sort_direction: 'asc', offset: 0, limit: -1, additional: ['sync_shares']};

// Every client with its shared folders, by identifier: {clients, tag}, tag
// the answer's ETag ("" without one).
export async function listClients() {
  const answer = await exchange('list', LIST_PARAMS);
  return {clients: answer.data.clients || [], tag: answer.tag};
}

// The same list again, asked on the condition that it changed since the
// answer of `tag`: null while it has not, otherwise as listClients.
export async function listIfChanged(tag) {
  const answer = await exchange('list', LIST_PARAMS, tag);
  return answer.unchanged ? null : {clients: answer.data.clients || [], tag: answer.tag};
}

// The records of the clients `ids` that still have shared folders.
export async function getClients(ids) {
  const data = await call('get', {id: ids, additional: ['sync_shares']});
  return data.clients || [];
}

function deleteFields(ids, shares) {
  return {id: ids, id_type: shares ? 'sync_share' : ''};
}

// Ends the pairing of the clients `ids`, or releases the shared folders
// `ids` when `shares` is set. The server answers success whatever it could
// release: what it did is asked afterwards (callOutcome, or getClients).
// requestId names the call for callOutcome.
export async function endPairings(ids, {shares = false, requestId = ''} = {}) {
  await exchange('delete', deleteFields(ids, shares), null, requestId);
}

// The size in bytes of the body of endPairings(ids, {shares}), as the
// server counts it against its limit.
export function deleteBodySize(ids, shares = false) {
  const fields = new URLSearchParams({api: 'VORN.QEL.Server.Pair', version: '1', method: 'delete'});
  for (const [name, value] of Object.entries(deleteFields(ids, shares))) fields.append(name, JSON.stringify(value));
  return new TextEncoder().encode(fields.toString()).length;
}

// A new name for a call (for X-Request-Id): random, 122 bits.
export function newRequestId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  // A page served over plain HTTP to another machine is not a secure
  // context and has no randomUUID; the random bytes are there all the same.
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// What the server found after the "delete" named `requestId`: the data of
// GET /webapi/outcome ({finished: false} while it runs; once finished
// {http, code, gone, still_paired, never_paired} or read_back_failed), or
// null when the server has no such outcome (unknown, expired, or a server
// that keeps none). Rejects with an ApiError as call() does.
export async function callOutcome(requestId) {
  const answer = await fetchRoute(`/webapi/outcome?request_id=${encodeURIComponent(requestId)}`);
  if (answer.status === 404) return null;
  return envelopeData(answer);
}

// Logs in with `token` (the session cookie comes with the answer):
// {ok: true, access} (access 'full' or 'read-only'), or {ok: false,
// reason} in words.
export async function logIn(token) {
  let answer;
  try {
    answer = await fetch('/login', {
      method: 'POST', body: new URLSearchParams({token}), credentials: 'same-origin',
      referrerPolicy: 'same-origin', cache: 'no-store', signal: AbortSignal.timeout(NO_ANSWER_MS)});
  } catch {
    return {ok: false, reason: 'The server cannot be reached. Check that vorn-webapi serve is running, then try again.'};
  }
  if (answer.ok) {
    let access = 'full';
    try {
      access = (await answer.json()).access === 'read-only' ? 'read-only' : 'full';
    } catch {
      // an answer without a body is of the full token
    }
    return {ok: true, access};
  }
  if (answer.status === 401) {
    return {ok: false, reason: 'That is not this server\'s token. Copy the whole first line of the token file.'};
  }
  return {ok: false, reason: `The server refused the login (HTTP ${answer.status}). Open the page at the ` +
    'address that the server printed, then try again.'};
}

// The last `limit` entries of the server's activity journal, newest first:
// {enabled, entries}; enabled false when the server keeps no journal, null
// when it has no journal to ask (a server older than the journal). `only`:
// 'ran' (the calls that ran), 'refused' (the calls refused before they ran)
// or '' for both. Rejects with an ApiError as call() does.
export async function recentActivity(limit = 50, only = '') {
  const answer = await fetchRoute(`/webapi/audit?limit=${limit}${only ? `&only=${only}` : ''}`);
  if (answer.status === 404) return null;
  const data = await envelopeData(answer);
  return {enabled: !!data.enabled, entries: data.entries || []};
}

// A POST of `fields` (a form) to one of the server's own routes with the
// session: the answer's Response, or an ApiError when none came.
async function postRoute(address, fields = {}) {
  try {
    return await fetch(address, {method: 'POST', body: new URLSearchParams(fields), credentials: 'same-origin',
      referrerPolicy: 'same-origin', cache: 'no-store', signal: AbortSignal.timeout(NO_ANSWER_MS)});
  } catch (e) {
    throw new ApiError(e && e.name === 'TimeoutError' ? 'no-answer' : 'unreachable');
  }
}

// Ends this browser's session on the server, which clears its cookie.
// Rejects with an ApiError when the server did not answer, or refused.
export async function logOut() {
  const answer = await postRoute('/logout');
  if (!answer.ok) throw new ApiError('bad-answer', 0, answer.status);
}

// The open sessions: {idle_seconds, max_age_seconds, sessions: [{label,
// kind, created, last_used, remote, current}]}. Rejects with an ApiError
// as call() does (code 107 for a read-only login).
export async function openSessions() {
  return envelopeData(await fetchRoute('/webapi/sessions'));
}

// Ends the session labelled `label`, or with label '' every session but
// this browser's: how many ended.
export async function endSessions(label) {
  const data = await envelopeData(await postRoute('/webapi/sessions/end', label ? {label} : {others: 'true'}));
  return data.ended;
}

// ------------------------------------------------------------ console
//
// A console over many servers (vorn-webapi fleet) serves this page too,
// with the same login and session, and answers /fleet/v1/* in JSON of its
// own: the data itself on success, a failure by its HTTP status (401 with
// no valid session) or in the API's envelope.

const SESSION_ENDED_CODE = 105;

// The data of a console's answer; rejects with an ApiError as call() does.
async function consoleData(answer) {
  let body;
  try {
    body = await answer.json();
  } catch {
    body = undefined;
  }
  if (body && typeof body === 'object' && typeof body.success === 'boolean') return dataOf(body, answer.status);
  if (answer.status === 401) throw new ApiError('code', SESSION_ENDED_CODE, 401);
  if (!answer.ok || !body || typeof body !== 'object') {
    const code = body && body.error && Number.isInteger(body.error.code) ? body.error.code : 0;
    throw code ? new ApiError('code', code, answer.status) : new ApiError('bad-answer', 0, answer.status);
  }
  return body;
}

// The console's servers: [{server, state, age, error, can_release, labels}].
export async function consoleServers() {
  const data = await consoleData(await fetchRoute('/fleet/v1/servers'));
  if (!Array.isArray(data.servers)) throw new ApiError('bad-answer', 0, 200);
  return data.servers;
}

// The console's merged list for `query` (the text of GET
// /fleet/v1/clients's query): {data, tag, unchanged}, data {clients,
// total, offset, partial, missing, stale} (clients [] for the count
// alone), tag the answer's ETag (the view a release names). With `tag`,
// asked on the condition that it changed: unchanged true and no data while
// it has not.
export async function consoleClients(query, tag = '') {
  const answer = await fetchRoute(`/fleet/v1/clients?${query}`, tag ? {'If-None-Match': tag} : {});
  if (tag && answer.status === 304) return {data: null, tag, unchanged: true};
  const data = await consoleData(answer);
  // With limit 0, the count alone.
  if (!Array.isArray(data.clients) && !Number.isInteger(data.total)) throw new ApiError('bad-answer', 0, answer.status);
  if (!Array.isArray(data.clients)) data.clients = [];
  return {data, tag: answer.headers.get('ETag') || '', unchanged: false};
}

// POST /fleet/v1/release with `body` (its JSON text): the answer's items
// [{server, id, outcome, error}]. Rejects with an ApiError as call() does.
export async function consoleRelease(body) {
  let answer;
  try {
    answer = await fetch('/fleet/v1/release', {method: 'POST', body, headers: {'Content-Type': 'application/json'},
      credentials: 'same-origin', referrerPolicy: 'same-origin', cache: 'no-store',
      signal: AbortSignal.timeout(NO_ANSWER_MS)});
  } catch (e) {
    throw new ApiError(e && e.name === 'TimeoutError' ? 'no-answer' : 'unreachable');
  }
  const data = await consoleData(answer);
  return Array.isArray(data.items) ? data.items : [];
}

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
// answer's ETag, "" when it has none.
async function exchange(method, params, tag = null) {
  const fields = new URLSearchParams({api: 'VORN.QEL.Server.Pair', version: '1', method});
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined) fields.append(name, JSON.stringify(value));
  }
  const conditional = tag !== null;
  let answer;
  try {
    answer = await fetch(conditional ? `${ENTRY}?${fields}` : ENTRY, {
      method: conditional ? 'GET' : 'POST',
      body: conditional ? undefined : fields,
      headers: conditional && tag ? {'If-None-Match': tag} : {},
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
  let envelope;
  try {
    envelope = await answer.json();
  } catch (e) {
    throw new ApiError('bad-answer', 0, answer.status);
  }
  if (!envelope || typeof envelope.success !== 'boolean') throw new ApiError('bad-answer', 0, answer.status);
  if (!envelope.success) {
    const code = envelope.error && Number.isInteger(envelope.error.code) ? envelope.error.code : 0;
    throw code ? new ApiError('code', code, answer.status) : new ApiError('bad-answer', 0, answer.status);
  }
  return {data: envelope.data, tag: answer.headers.get('ETag') || '', unchanged: false};
}

function listParams({sortBy, direction}) {
  return {sort_by: sortBy, sort_direction: direction, offset: 0, limit: -1, additional: ['sync_shares']};
}

// Every client with its shared folders, sorted by `sortBy`: {clients, tag},
// tag the answer's ETag ("" without one).
export async function listClients(order) {
  const answer = await exchange('list', listParams(order));
  return {clients: answer.data.clients || [], tag: answer.tag};
}

// The same list again, asked on the condition that it changed since the
// answer of `tag`: null while it has not, otherwise as listClients.
export async function listIfChanged(order, tag) {
  const answer = await exchange('list', listParams(order), tag);
  return answer.unchanged ? null : {clients: answer.data.clients || [], tag: answer.tag};
}

// The records of the clients `ids` that still have shared folders.
export async function getClients(ids) {
  const data = await call('get', {id: ids, additional: ['sync_shares']});
  return data.clients || [];
}

// Ends the pairing of the clients `ids`, or releases the shared folders
// `ids` when `shares` is set. The server answers success whatever it could
// release: the caller checks with getClients.
export async function endPairings(ids, {shares = false} = {}) {
  await call('delete', {id: ids, id_type: shares ? 'sync_share' : ''});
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
  let answer;
  try {
    answer = await fetch(`/webapi/audit?limit=${limit}${only ? `&only=${only}` : ''}`, {credentials: 'same-origin', referrerPolicy: 'same-origin',
      cache: 'no-store', signal: AbortSignal.timeout(NO_ANSWER_MS)});
  } catch (e) {
    throw new ApiError(e && e.name === 'TimeoutError' ? 'no-answer' : 'unreachable');
  }
  if (answer.status === 404) return null;
  let envelope;
  try {
    envelope = await answer.json();
  } catch {
    throw new ApiError('bad-answer', 0, answer.status);
  }
  if (!envelope || envelope.success !== true) {
    const code = envelope && envelope.error && Number.isInteger(envelope.error.code) ? envelope.error.code : 0;
    throw code ? new ApiError('code', code, answer.status) : new ApiError('bad-answer', 0, answer.status);
  }
  return {enabled: !!envelope.data.enabled, entries: envelope.data.entries || []};
}

// Export of the clients that the list shows (every page of the current
// search, in its order) as a file the browser saves: CSV or JSON.
import {sharesOf} from './view.js';

// A cell that a spreadsheet would take for a formula starts with a quote
// instead: "=1+2" is written as "'=1+2".
const FORMULA = /^[=+\-@\t\r]/;

function csvCell(value) {
  const text = FORMULA.test(value) ? `'${value}` : value;
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// CSV of `rows` (arrays of texts) under the column names `header`, lines
// ended by CRLF.
export function csvText(header, rows) {
  const lines = [header.join(',')];
  for (const row of rows) lines.push(row.map(csvCell).join(','));
  return `${lines.join('\r\n')}\r\n`;
}

// Whether `clients` are a console's records, each naming its server.
const ofConsole = (clients) => clients.length > 0 && clients[0].server !== undefined;

// CSV with a header line; a client's shared folders in one cell, one a
// line; a console's records with their server first.
export function toCsv(clients) {
  const server = ofConsole(clients);
  return csvText([...(server ? ['server'] : []), 'id', 'name', 'shared_folders'],
    clients.map((c) => [...(server ? [c.server] : []), c.id, c.name || '', sharesOf(c).join('\n')]));
}

// JSON in the shape of the API's list: {"clients": [{"id", "name",
// "additional": {"sync_shares": [...]}}], "offset": 0, "total": N}, so that
// what reads the API's "data" reads the file too (a console's records
// with their "server", as the console answers them).
export function toJson(clients) {
  const records = clients.map((c) => ({...(c.server !== undefined ? {server: c.server} : {}), id: c.id,
    name: c.name || '', additional: {sync_shares: sharesOf(c)}}));
  return `${JSON.stringify({clients: records, offset: 0, total: records.length}, null, 2)}\n`;
}

// What spreadsheet programs look for to read a CSV file as UTF-8.
const BYTE_ORDER_MARK = '\ufeff';

// The CSV text as the file's bytes: UTF-8, except that a character
// U+DC80..U+DCFF standing alone (how the API writes a byte of a name that
// is not UTF-8) is that byte again, so that no two names become one.
function csvBytes(text) {
  const encoder = new TextEncoder();
  const parts = [];
  let run = '';
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (code >= 0xdc80 && code <= 0xdcff) {
      parts.push(encoder.encode(run), Uint8Array.of(code - 0xdc00));
      run = '';
    } else {
      run += ch;
    }
  }
  parts.push(encoder.encode(run));
  return parts;
}

const TYPES = {csv: 'text/csv;charset=utf-8', json: 'application/json'};

// Saves `parts` (the pieces of a Blob) as the file `name` of MIME type `type`.
function saveFile(name, parts, type) {
  const blob = new Blob(parts, {type});
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

const pad = (n) => String(n).padStart(2, '0');

// "WHAT-HOST[-matching-QUERY]-YYYY-MM-DD-HHMMSS.EXT": the server, the search
// (letters, digits, '.' and '-' of it, at most 40) and the local time, in a
// file name; `at` is the time.
export function fileName(what, host, ext, query = '', at = new Date()) {
  const safe = (text) => text.replace(/[^\p{L}\p{N}.-]+/gu, '_').replace(/^[_.]+|_+$/g, '');
  const time = `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}-` +
    `${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
  const search = [...safe(query)].slice(0, 40).join('');
  return `${what}-${safe(host) || 'server'}${query ? `-matching-${search || '_'}` : ''}-${time}.${ext}`;
}

// Saves `clients` as `format` ('csv' or 'json'), the CSV with a byte-order
// mark unless `plain`; returns the file's name, which names the server, the
// search `query` (if any) and the time.
export function exportFile(format, clients, host, {query = '', plain = false} = {}) {
  const name = fileName('paired-clients', host, format, query);
  const csv = () => csvBytes(`${plain ? '' : BYTE_ORDER_MARK}${toCsv(clients)}`);
  saveFile(name, format === 'csv' ? csv() : [toJson(clients)], TYPES[format]);
  performance.mark('export-done');
  return name;
}

// Saves the identifiers `ids` one a line (the list that a shell loop over
// the API reads: docs/operations.md); returns the file's name.
export function exportIds(ids, host, what) {
  const name = fileName(what, host, 'txt');
  // The ids' own bytes, as in the CSV file: a shell loop sends them back.
  saveFile(name, csvBytes(ids.map((id) => `${id}\n`).join('')), 'text/plain;charset=utf-8');
  return name;
}

// Saves `rows` as CSV (csvText) with a byte-order mark; returns the file's
// name, made as fileName makes it.
export function exportCsv(what, host, header, rows) {
  const name = fileName(what, host, 'csv');
  saveFile(name, csvBytes(`${BYTE_ORDER_MARK}${csvText(header, rows)}`), TYPES.csv);
  return name;
}

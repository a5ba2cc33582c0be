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

// CSV with a header line, lines ended by CRLF; a client's shared folders in
// one cell, one a line.
export function toCsv(clients) {
  const lines = ['id,name,shared_folders'];
  for (const c of clients) lines.push([c.id, c.name || '', sharesOf(c).join('\n')].map(csvCell).join(','));
  return `${lines.join('\r\n')}\r\n`;
}

export function toJson(clients) {
  return `${JSON.stringify(clients.map((c) => ({id: c.id, name: c.name || '', shared_folders: sharesOf(c)})),
    null, 2)}\n`;
}

const TYPES = {csv: 'text/csv;charset=utf-8', json: 'application/json'};

// Saves `text` as the file `name` of MIME type `type`.
function saveFile(name, text, type) {
  const blob = new Blob([text], {type});
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// "paired-clients-HOST-DAY.EXT": the server and the day, in a file name.
function fileName(what, host, ext) {
  const day = new Date().toISOString().slice(0, 10);
  const safeHost = host.replace(/[^A-Za-z0-9.-]+/g, '_');
  return `${what}-${safeHost}-${day}.${ext}`;
}

// Saves `clients` as `format` ('csv' or 'json'); returns the file's name,
// which names the server and the day.
export function exportFile(format, clients, host) {
  const name = fileName('paired-clients', host, format);
  saveFile(name, format === 'csv' ? toCsv(clients) : toJson(clients), TYPES[format]);
  performance.mark('export-done');
  return name;
}

// Saves the identifiers `ids` one a line (the list that a shell loop over
// the API reads: docs/operations.md); returns the file's name.
export function exportIds(ids, host, what) {
  const name = fileName(what, host, 'txt');
  saveFile(name, ids.map((id) => `${id}\n`).join(''), 'text/plain;charset=utf-8');
  return name;
}

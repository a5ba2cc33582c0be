// Export of the current search and order, every page, as CSV and JSON;
// cells a spreadsheet would run as formulas are neutralised.
import assert from 'node:assert/strict';
import {readFileSync, writeFileSync} from 'node:fs';
import {test} from 'node:test';

import {LOOKS, logIn, manyClients, openPage, REGISTRY, screenshot, serveFile, settled, statusText, writeRegistry} from
  './support.mjs';

const TRICKY = [
  {id: 'f1', name: '=HYPERLINK("http://evil.example","open")', shares: ['=cmd|x']},
  {id: 'f2', name: '+1+1', shares: ['plain']},
  {id: 'f3', name: '-2', shares: ['@SUM(A1)']},
  {id: 'f4', name: '@me', shares: ['a,b', 'say "hi"']},
  {id: 'f5', name: 'Zoë, "the" laptop', shares: ['docs']},
];
const CLIENTS = [...TRICKY, ...manyClients(60)];

const shared = serveFile(CLIENTS);

// The file a click on `button` saves: its name, its text without a leading
// byte-order mark, and whether it had one.
async function exported(page, button) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
  const bytes = readFileSync(await download.path());
  const marked = bytes.subarray(0, 3).equals(Buffer.from([0xef, 0xbb, 0xbf]));
  return {name: download.suggestedFilename(), text: bytes.subarray(marked ? 3 : 0).toString('utf8'), marked};
}

// Parses RFC 4180 text strictly: every line ends in CRLF, quotes only
// around whole fields, a quote inside doubled.
function parseCsv(text) {
  const rows = [];
  let row = [];
  let i = 0;
  while (i < text.length) {
    let field = '';
    if (text[i] === '"') {
      for (++i; ; ++i) {
        assert.ok(i < text.length, 'an unterminated quote');
        if (text[i] === '"' && text[i + 1] === '"') {
          field += '"';
          ++i;
        } else if (text[i] === '"') {
          ++i;
          break;
        } else {
          field += text[i];
        }
      }
    } else {
      while (i < text.length && !',\r\n'.includes(text[i])) {
        assert.notEqual(text[i], '"', 'a quote inside an unquoted field');
        field += text[i++];
      }
    }
    row.push(field);
    if (text[i] === ',') {
      ++i;
    } else {
      assert.equal(text.slice(i, i + 2), '\r\n', `line end at ${i}`);
      i += 2;
      rows.push(row);
      row = [];
    }
  }
  return rows;
}

test('exports every page of the current search and order as CSV and JSON', async () => {
  const page = await openPage(shared.browser);
  await logIn(page, shared.server);
  await page.selectOption('#page-size', '10');
  await page.click('th.col-name button');
  await page.click('th.col-name button');  // by name, descending
  await page.fill('#search', 'client 1');
  await page.waitForFunction(() => document.querySelector('#status').textContent.includes('11 clients match'));
  await settled(page);
  // What the API answers in the same order, with the same filter.
  const listed = (await shared.server.call('list', {sort_by: 'name', sort_direction: 'desc', offset: 0, limit: -1,
    additional: ['sync_shares']})).data.clients.filter((c) => /client 1/i.test(c.name));
  assert.equal(listed.length, 11);

  // The JSON file is the API's answer: records with "additional".
  const json = await exported(page, '#export-json');
  assert.match(json.name, /^paired-clients-.+-matching-client_1-\d{4}-\d\d-\d\d-\d{6}\.json$/);
  assert.equal(json.marked, false);
  assert.deepEqual(JSON.parse(json.text), {clients: listed.map((c) => ({id: c.id, name: c.name,
    additional: {sync_shares: c.additional.sync_shares}})), offset: 0, total: 11});
  // CSV with the byte-order mark, and plain when asked.
  const rows = [['id', 'name', 'shared_folders'], ...listed.map((c) => [c.id, c.name, c.additional.sync_shares.join('\n')])];
  for (const plain of [false, true, false]) {
    await page.setChecked('#csv-plain', plain);
    const csv = await exported(page, '#export-csv');
    assert.match(csv.name, /-matching-client_1-\d{4}-\d\d-\d\d-\d{6}\.csv$/);
    assert.equal(csv.marked, !plain, `plain ${plain}`);
    assert.ok(!csv.text.startsWith('\ufeff'), 'one mark at most');
    assert.deepEqual(parseCsv(csv.text), rows);
  }
  assert.match(await statusText(page), /Exported 11 clients as paired-clients-.*\.csv: every client that matches “client 1”, sorted by name, descending\./);
  // Without a search, the name says nothing of one.
  await page.fill('#search', '');
  await page.waitForFunction(() => !document.querySelector('#status').textContent.includes('match'));
  await settled(page);
  const all = await exported(page, '#export-csv');
  assert.match(all.name, /^paired-clients-[^-]+(-[^-]+)*-\d{4}-\d\d-\d\d-\d{6}\.csv$/);
  assert.ok(!all.name.includes('matching'), all.name);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a CSV cell that begins with =, +, - or @ is written so that no spreadsheet runs it', async () => {
  const page = await openPage(shared.browser);
  await logIn(page, shared.server);
  await page.fill('#search', 'f');
  await page.waitForFunction(() => document.querySelector('#status').textContent.includes('“f”'));
  await settled(page);
  const rows = parseCsv((await exported(page, '#export-csv')).text).filter((r) => r[0].startsWith('f'));
  assert.deepEqual(rows, [
    ['f1', '\'=HYPERLINK("http://evil.example","open")', '\'=cmd|x'],
    ['f2', '\'+1+1', 'plain'],
    ['f3', '\'-2', '\'@SUM(A1)'],
    ['f4', '\'@me', 'a,b\nsay "hi"'],
    ['f5', 'Zoë, "the" laptop', 'docs'],
  ]);
  // The JSON keeps every value as it is.
  const json = JSON.parse((await exported(page, '#export-json')).text).clients.filter((c) => c.id.startsWith('f'));
  assert.deepEqual(json.map((c) => c.name), TRICKY.map((c) => c.name));
  await page.context().close();
});

test('names that are not UTF-8 keep their own bytes in the CSV, each apart from the others', async (t) => {
  // Raw bytes: FF, FE, and the three bytes ED B3 BF (which would read as the escape of FF), beside U+FFFD.
  const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : Buffer.from(p))));
  const names = [[0xff], [0xfe], [0xed, 0xb3, 0xbf], '\ufffd'];
  const registry = [bytes('[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n')];
  names.forEach((n, i) => registry.push(bytes(`[CLIENTID_b${i}]\nServerName=x`, n, '\n')));
  names.forEach((n, i) => registry.push(bytes('[SHARE_s', n, `]\nRunningID=b${i}\nCompleteID=b${i}\n`)));
  writeFileSync(REGISTRY, Buffer.concat(registry));
  t.after(() => writeRegistry(CLIENTS));
  const page = await openPage(shared.browser);
  await logIn(page, shared.server);
  await settled(page);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-csv')]);
  const file = readFileSync(await download.path()).subarray(3);  // after the byte-order mark
  const lines = [];
  for (let at = 0; at < file.length;) {
    const end = file.indexOf('\r\n', at);
    lines.push(file.subarray(at, end));
    at = end + 2;
  }
  assert.deepEqual(lines.slice(1).map((l) => l.toString('hex')),
    names.map((n, i) => bytes(`b${i},x`, n, ',s', n).toString('hex')));
  await page.context().close();
});

test('the export and the empty states in every look', async (t) => {
  for (const look of LOOKS) {
    const page = await openPage(shared.browser, look);
    await logIn(page, shared.server);
    await page.click('#export-csv');
    await screenshot(page, `exported-${look.look}`, {fullPage: false});
    await page.fill('#search', 'nobody at all');
    await page.waitForSelector('#empty:not([hidden])');
    await settled(page);
    assert.equal(await page.isVisible('#clients'), false, 'no empty table');
    assert.equal(await page.isDisabled('#export-csv'), true, 'nothing to export');
    assert.match(await page.textContent('#empty'), /No client matches/);
    await screenshot(page, `no-match-${look.look}`, {fullPage: false});
    await page.click('#clear-search');
    await page.waitForSelector('#empty', {state: 'hidden'});
    assert.equal(await page.inputValue('#search'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    await page.context().close();
  }
  writeRegistry([]);
  t.after(() => writeRegistry(CLIENTS));
  for (const look of LOOKS) {
    const page = await openPage(shared.browser, look);
    await logIn(page, shared.server);
    assert.equal(await page.isVisible('#clients'), false);
    assert.match(await page.textContent('#empty'), /No paired clients yet/);
    assert.equal(await page.isVisible('#clear-search'), false);
    await screenshot(page, `no-clients-${look.look}`, {fullPage: false});
    await page.context().close();
  }
});

// The page's functions that need no browser, run in node: the search's
// folding of text and the export's file names.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {fileName} from '../../web/export.js';
import {fold} from '../../web/order.js';

// Each query finds the name, or (where `finds` is false) does not.
const CASES = [
  // query, name, finds
  ['emile', 'Émile', true],
  ['ZURICH', 'Zürich', true],
  ['nino', 'Niño', true],
  ['tieng viet', 'Tiếng Việt', true],
  ['lucja', 'Łucja', true],
  ['LUCJA', 'łucja', true],
  ['soren', 'Søren', true],
  ['SOREN', 'SØREN', true],
  ['strasse', 'Straße', true],
  ['STRASSE', 'STRAẞE', true],
  ['aegir', 'Ægir', true],
  ['caesar', 'cæsar', true],
  ['oeuvre', 'Œuvre', true],
  ['coeur', 'cœur', true],
  ['dorde', 'Đorđe', true],
  ['istanbul', 'İstanbul', true],
  ['kirikkale', 'Kırıkkale', true],
  ['thor', 'Þór', true],
  ['file', 'ﬁle', true],
  ['abc', 'ＡＢＣ', true],
  // The letters fold to what they sound like, never to anything else.
  ['sorn', 'Søren', false],
  ['luca', 'Łucja', false],
  ['strase', 'Straße', false],
  ['o', 'Æ', false],
  // Scripts without case or marks stay as they are.
  ['東京', '東京 office', true],
  ['مكتب', 'مكتب الرياض', true],
];

test('a search finds the names people type plainly', () => {
  for (const [query, name, finds] of CASES) {
    assert.equal(fold(name).includes(fold(query)), finds, `${query} in ${name}`);
  }
});

test('folding twice changes nothing more', () => {
  for (const [, name] of CASES) assert.equal(fold(fold(name)), fold(name), name);
});

test('an export is named after the server, the search and the time', () => {
  const at = new Date(2027, 0, 2, 3, 4, 5);
  for (const [host, query, name] of [
    ['vm', '', 'paired-clients-vm-2027-01-02-030405.csv'],
    ['nas.example.org', 'lucja', 'paired-clients-nas.example.org-matching-lucja-2027-01-02-030405.csv'],
    ['vm', 'Łucja Søren', 'paired-clients-vm-matching-Łucja_Søren-2027-01-02-030405.csv'],
    ['vm', '../../etc/passwd', 'paired-clients-vm-matching-etc_passwd-2027-01-02-030405.csv'],
    ['vm', '/:*?"<>|', 'paired-clients-vm-matching-_-2027-01-02-030405.csv'],
    ['vm', 'x'.repeat(100), `paired-clients-vm-matching-${'x'.repeat(40)}-2027-01-02-030405.csv`],
    ['', 'a b', 'paired-clients-server-matching-a_b-2027-01-02-030405.csv'],
    ['fe80::1%eth0', '', 'paired-clients-fe80_1_eth0-2027-01-02-030405.csv'],
  ]) {
    assert.equal(fileName('paired-clients', host, 'csv', query, at), name, `${host} ${query}`);
  }
});

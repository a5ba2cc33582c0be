// The search's folding of text, run in node: each query finds the name, or
// (where `finds` is false) does not.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {fold} from '../../web/order.js';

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

// The console page's own logic, run in node: the filters in the address,
// the query they ask the console, which rows may be released, when a
// release asks for its number typed, how it is cut into requests, and its
// outcome grouped by server.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {addressOfFilters, batchesOf, clientsQuery, defaultFilters, filtersFromAddress, groupOutcomes, itemKey,
  needsTypedCount, releaseBody, retryRecords, serversInScope, totalCounts, whyNotSelectable}
  from '../../web/fleet_model.js';
import {typedNumber} from '../../web/view.js';

test('the address names the filters, and the filters the same address again', () => {
  for (const [hash, want, address] of [
    // hash, the filters it names (the defaults but these), the address written for them
    ['', {}, ''],
    ['#sort=name&dir=desc&page=3&size=50', {sortBy: 'name', direction: 'desc', offset: 100, limit: 50},
      'sort=name&dir=desc&page=3&size=50'],
    ['#server=nas2&server=nas1&server=nas2', {servers: ['nas1', 'nas2']}, 'server=nas1&server=nas2'],
    ['#label.site=berlin&label.role=backup&label.empty=&label.=x', {labels: {site: 'berlin', role: 'backup'}},
      'label.role=backup&label.site=berlin'],
    ['#q=%20%C5%81ucja%20&label.site=S%C3%A3o%20Paulo%20%26%20Rio', {query: 'Łucja', labels: {site: 'São Paulo & Rio'}},
      'label.site=S%C3%A3o+Paulo+%26+Rio&q=%C5%81ucja'],
    // What does not read reads as the default.
    ['#sort=shares&dir=up&page=-2&size=7', {}, ''],
    ['#page=2.5&size=100', {limit: 100}, 'size=100'],
    ['#sort=server&dir=asc&page=1&size=25', {}, ''],
  ]) {
    const filters = filtersFromAddress(hash);
    assert.deepEqual(filters, {...defaultFilters(), ...want}, hash);
    assert.equal(addressOfFilters(filters), address, hash);
    assert.deepEqual(filtersFromAddress(`#${address}`), filters, `${hash} again`);
  }
});

test('the filters ask the console for their page, their count, or every match', () => {
  const f = filtersFromAddress('#server=nas1&server=nas2&label.site=berlin&q=lap&sort=name&dir=desc&page=2&size=10');
  const fields = (text) => [...new URLSearchParams(text)];
  assert.deepEqual(fields(clientsQuery(f)), [['offset', '10'], ['limit', '10'], ['sort_by', 'name'],
    ['sort_direction', 'desc'], ['q', 'lap'], ['server', 'nas1'], ['server', 'nas2'], ['label.site', 'berlin']]);
  assert.deepEqual(fields(clientsQuery(f, {count: true})).slice(0, 2), [['offset', '0'], ['limit', '0']]);
  assert.deepEqual(fields(clientsQuery(f, {all: true})).slice(0, 2), [['offset', '0'], ['limit', '-1']]);
  assert.deepEqual(fields(clientsQuery(defaultFilters())), [['offset', '0'], ['limit', '25'], ['sort_by', 'server'],
    ['sort_direction', 'asc']]);
});

test('the servers in view are those named, with every label of the filters', () => {
  const servers = [
    {server: 'nas1', labels: {site: 'berlin', role: 'primary'}},
    {server: 'nas2', labels: {site: 'berlin', role: 'backup'}},
    {server: 'nas3', labels: {site: 'paris'}},
    {server: 'nas4'},
  ];
  for (const [hash, scope] of [
    ['', ['nas1', 'nas2', 'nas3', 'nas4']],
    ['#label.site=berlin', ['nas1', 'nas2']],
    ['#label.site=berlin&label.role=backup', ['nas2']],
    ['#label.role=primary&server=nas2', []],
    ['#server=nas3&server=nas4', ['nas3', 'nas4']],
    ['#label.site=rome', []],
  ]) {
    assert.deepEqual(serversInScope(servers, filtersFromAddress(hash)), scope, hash);
  }
});

test('only rows read while their server is current, of a server the console may act on, can be selected', () => {
  const server = (state, can = true) => ({server: 'nas1', state, age: 4, error: '', can_release: can});
  for (const [client, entry, mark] of [
    [{server: 'nas1', id: 'c1'}, server('current'), null],
    [{server: 'nas1', id: 'c1', stale: false}, server('current'), null],
    [{server: 'nas1', id: 'c1', stale: true}, server('current'), 'stale'],
    [{server: 'nas1', id: 'c1'}, server('stale'), 'stale'],
    [{server: 'nas1', id: 'c1'}, server('degraded'), 'stale'],
    [{server: 'nas1', id: 'c1'}, server('unreachable', false), 'stale'],
    [{server: 'nas1', id: 'c1'}, server('current', false), 'view only'],
    [{server: 'nas1', id: 'c1'}, null, 'not in inventory'],
  ]) {
    const why = whyNotSelectable(client, entry);
    assert.equal(why && why.mark, mark, `${JSON.stringify(client)} on ${JSON.stringify(entry)}`);
    if (why) assert.ok(why.text.includes('nas1'), why.text);
  }
});

test('a release across servers, or of many, asks for its number typed, and only that number goes', () => {
  const on = (...servers) => servers.map((server, i) => ({server, id: `c${i}`}));
  for (const [items, typed] of [
    [on('nas1'), false],
    [on('nas1', 'nas1', 'nas1'), false],
    [on('nas1', 'nas2'), true],
    [Array.from({length: 100}, () => ({server: 'nas1', id: 'x'})), false],
    [Array.from({length: 101}, () => ({server: 'nas1', id: 'x'})), true],
  ]) {
    assert.equal(needsTypedCount(items), typed, `${items.length} on ${new Set(items.map((i) => i.server)).size}`);
  }
  for (const [text, n] of [['1234', 1234], ['1,234', 1234], ['1 234', 1234], ['1.234', 1234], ['1\u202f234', 1234],
    [' 7 ', 7], ['', NaN], ['12a', NaN], ['-3', NaN], ['3e2', NaN], ['٣', NaN]]) {
    assert.equal(typedNumber(text), n, JSON.stringify(text));
  }
});

test('a release is cut into requests that fit the body limit, in order', () => {
  const items = Array.from({length: 500}, (_, i) => ({server: `nas${i % 7}`, id: `client-${'x'.repeat(i % 40)}-${i}`}));
  const size = (list) => new TextEncoder().encode(releaseBody(list, {view: '"v1"'})).length;
  for (const limit of [300, 4096, 65536]) {
    const batches = batchesOf(items, limit, {view: '"v1"'});
    assert.deepEqual(batches.flat(), items, `${limit}: every item once, in order`);
    for (const b of batches) assert.ok(b.length === 1 || size(b) <= limit, `${limit}: ${size(b)}`);
    // Each batch is as large as fits: one item more would not.
    for (let i = 0; i + 1 < batches.length; ++i) {
      assert.ok(size([...batches[i], batches[i + 1][0]]) > limit, `${limit}: batch ${i} could hold more`);
    }
  }
  const huge = [{server: 'nas1', id: 'y'.repeat(1000)}];
  assert.deepEqual(batchesOf(huge, 100), [huge], 'an item too large alone goes alone');
  assert.deepEqual(JSON.parse(releaseBody([{server: 's', id: 'i', client: {}}], {shares: true})),
    {items: [{server: 's', id: 'i'}], id_type: 'sync_share', dry_run: false}, 'no view: the server\'s state now');
});

test('the outcome is told per item, grouped by server, and the failed are retried', () => {
  // The same identifier on two servers stays two items.
  const asked = [
    {server: 'nas10', id: 'c1'}, {server: 'nas2', id: 'c1'}, {server: 'nas2', id: 'c2'},
    {server: 'nas2', id: 'c3'}, {server: 'nas10', id: 'c4'}, {server: 'nas3', id: 'c5'}, {server: 'nas3', id: 'c6'},
  ];
  const answered = [
    {server: 'nas2', id: 'c2', outcome: 'still_paired', error: 'the read-back still shows it'},
    {server: 'nas2', id: 'c1', outcome: 'released'},
    {server: 'nas10', id: 'c1', outcome: 'failed', reason: 'HTTP 500'},
    {server: 'nas10', id: 'c4', outcome: 'released'},
    {server: 'nas3', id: 'c5', outcome: 'refused', error: 'the view changed'},
    {server: 'nas3', id: 'c6', outcome: 'unknown'},
    {server: 'nas9', id: 'c1', outcome: 'released'},  // not asked: left out
  ];
  const groups = groupOutcomes(asked, answered);
  assert.deepEqual(groups.map((g) => g.server), ['nas2', 'nas3', 'nas10'], 'servers in the order people read numbers');
  assert.deepEqual(groups.map((g) => g.items.map((i) => [i.id, i.outcome, i.reason])), [
    [['c1', 'released', ''], ['c2', 'still_paired', 'the read-back still shows it'],
      ['c3', 'unknown', 'The console named no outcome for it.']],
    [['c5', 'refused', 'the view changed'], ['c6', 'unknown', '']],
    [['c1', 'failed', 'HTTP 500'], ['c4', 'released', '']],
  ]);
  assert.deepEqual(groups[0].counts, {released: 1, still_paired: 1, unknown: 1});
  assert.deepEqual(totalCounts(groups), {released: 2, still_paired: 1, unknown: 2, refused: 1, failed: 1});
  assert.deepEqual(retryRecords(groups).map(itemKey).sort(), [
    ['nas10', 'c1'], ['nas2', 'c2'], ['nas2', 'c3'], ['nas3', 'c5'], ['nas3', 'c6']].map(JSON.stringify).sort());
  assert.equal(retryRecords(groups)[0], asked[2], 'the records asked for are retried as they were');
  const dry = groupOutcomes(asked.slice(0, 2), [{...asked[0], outcome: 'would_release'},
    {...asked[1], outcome: 'not_listed'}]);
  assert.deepEqual(retryRecords(dry), [], 'a dry run releases nothing to retry');
});

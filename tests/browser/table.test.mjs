// The table as an administrator scans it: enough rows on a screen, the
// name first, columns that keep their widths, quiet row actions, labels
// that never break inside a word, long names clamped but reachable, and
// every name isolated from the text around it.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {column, LOOKS, logIn, openPage, realisticClients, screenshot, scrollsSideways, serveFile, settled} from
  './support.mjs';

// A right-to-left override in a name would reverse the sentence around it.
const OVERRIDE = 'evil\u202Egnp.exe';
const LONG = `Very long name ${'x'.repeat(10000)}`;
const CLIENTS = [
  {id: '0000-override', name: OVERRIDE, shares: ['docs']},
  {id: '0001-long', name: LONG, shares: ['archive']},
  ...realisticClients(298),
];

const shared = serveFile(CLIENTS);

const headerWidths = (page) => page.$$eval('#clients thead th', (ths) => ths.map((th) => th.getBoundingClientRect().width));

test('at 1280x800 at least 15 clients show, name first and bold, identifier quiet on one line', async () => {
  for (const look of LOOKS.filter((l) => l.width === 1280)) {
    const page = await openPage(shared.browser, look);
    await logIn(page, shared.server);
    const shown = await page.$$eval('#rows tr', (rows) => rows.filter((r) => r.getBoundingClientRect().bottom <=
      window.innerHeight).length);
    await screenshot(page, `table-${look.look}`, {fullPage: false});
    assert.ok(shown >= 15, `${look.look}: ${shown} rows on the first screen`);
    const layout = await page.evaluate(() => {
      const tr = document.querySelector('#rows tr:nth-child(5)');
      const name = tr.querySelector('td.col-name');
      const id = tr.querySelector('td.col-id');
      const style = (el) => getComputedStyle(el);
      return {nameIndex: name.cellIndex, idIndex: id.cellIndex, nameWeight: Number(style(name).fontWeight),
        idWhiteSpace: style(id).whiteSpace, idColor: style(id).color, bodyColor: style(document.body).color,
        idLines: id.getBoundingClientRect().height / parseFloat(style(id).lineHeight)};
    });
    assert.equal(layout.nameIndex, 1, 'the name comes right after the selection box');
    assert.ok(layout.idIndex > layout.nameIndex);
    assert.ok(layout.nameWeight >= 600, `name weight ${layout.nameWeight}`);
    assert.equal(layout.idWhiteSpace, 'nowrap');
    assert.notEqual(layout.idColor, layout.bodyColor, 'the identifier is quieter than the text');
    assert.ok(layout.idLines < 2, `identifier on ${layout.idLines} lines`);
    await page.context().close();
  }
});

test('columns keep their widths through sorting, paging and searching', async () => {
  const page = await openPage(shared.browser);
  await logIn(page, shared.server);
  const first = await headerWidths(page);
  const steps = [
    () => page.click('th.col-name button'),
    () => page.click('#next'),
    () => page.fill('#search', 'Zoë'),
    () => page.fill('#search', 'Workstation (3rd floor'),
  ];
  for (const [i, step] of steps.entries()) {
    const before = await page.evaluate(() => performance.getEntriesByName('clients-drawn').length);
    await step();
    await page.waitForFunction((n) => performance.getEntriesByName('clients-drawn').length > n, before);
    await settled(page);
    assert.deepEqual(await headerWidths(page), first, `after step ${i}`);
  }
  await page.context().close();
});

test('row actions are quiet; the colour of ending is only in the confirmation', async () => {
  for (const look of LOOKS) {
    const page = await openPage(shared.browser, look);
    await logIn(page, shared.server);
    const danger = async () => {
      await page.click('#rows tr:nth-child(3) button.end');
      await page.waitForSelector('#confirm[open]');
      const colour = await page.$eval('#confirm-yes', (b) => getComputedStyle(b).backgroundColor);
      await page.click('#confirm-no');
      return colour;
    };
    const confirmColour = await danger();
    const loud = await page.$$eval('button', (buttons, colour) => buttons.filter((b) => !b.closest('dialog') &&
      getComputedStyle(b).backgroundColor === colour).map((b) => b.id || b.className), confirmColour);
    assert.deepEqual(loud, [], `${look.look}: buttons outside the confirmation in ${confirmColour}`);
    await page.context().close();
  }
});

test('no label breaks inside a word, from 1280 px down to 320 px', async () => {
  for (const width of [1280, 800, 390, 320]) {
    const page = await openPage(shared.browser, {width, height: 800});
    await logIn(page, shared.server);
    const broken = await page.evaluate(() => {
      const found = [];
      for (const el of document.querySelectorAll('button, label, th, .range, .selected-count')) {
        if (!el.getClientRects().length) continue;
        // Each word of the label on one line: one rectangle per word.
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (const m of node.textContent.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(node, m.index);
            range.setEnd(node, m.index + m[0].length);
            const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            if (tops.size > 1) found.push(`${el.id || el.className}: ${m[0]}`);
          }
        }
      }
      return found;
    });
    assert.deepEqual(broken, [], `at ${width} px`);
    assert.equal(await scrollsSideways(page), false, `at ${width} px`);
    await page.context().close();
  }
});

test('a long name is clamped to a few lines and opens whole on a click or Enter', async () => {
  for (const look of [LOOKS[0], LOOKS[3]]) {
    const page = await openPage(shared.browser, look);
    await logIn(page, shared.server);
    const row = 'tr[data-id="0001-long"]';
    const height = () => page.$eval(row, (tr) => tr.getBoundingClientRect().height);
    // No taller than a row whose name takes two lines, and a little.
    const usual = await page.$eval('tr[data-id="0000-override"]', (tr) => tr.getBoundingClientRect().height);
    assert.ok(await height() < usual + 60, `${look.look}: the row is ${await height()} px tall, another ${usual}`);
    assert.equal(await page.$eval(`${row} .name`, (n) => n.textContent.length), LONG.length, 'the whole name is there');
    await page.click(`${row} .name`);
    assert.ok(await height() > 1000, 'a click shows the whole name');
    assert.equal(await page.getAttribute(`${row} .name`, 'aria-expanded'), 'true');
    await page.focus(`${row} .name`);
    await page.keyboard.press('Enter');
    assert.ok(await height() < usual + 60, 'Enter closes it again');
    await screenshot(page, `long-name-${look.look}`, {fullPage: false});
    await page.context().close();
  }
});

// Every text node that holds `text` in `root`, and whether each sits in an
// isolating element.
async function isolation(page, root, text) {
  return page.$eval(root, (el, t) => {
    const out = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.includes(t)) continue;
      let isolated = false;
      for (let p = node.parentElement; p && p !== el.parentElement; p = p.parentElement) {
        if (p.tagName === 'BDI' || getComputedStyle(p).unicodeBidi === 'isolate') isolated = true;
      }
      out.push(isolated);
    }
    return out;
  }, text);
}

test('every name is isolated from the sentence around it: rows, confirmation, outcome', async () => {
  const page = await openPage(shared.browser);
  await logIn(page, shared.server);
  assert.deepEqual(await isolation(page, 'tr[data-id="0000-override"]', OVERRIDE), [true]);
  // Every name of every row.
  const names = await page.$$eval('#rows td.col-name:not(.missing)', (cells) => cells.map((td) =>
    td.firstElementChild && td.firstElementChild.tagName));
  assert.ok(names.length > 0 && names.every((t) => t === 'BDI'), String(names));
  await page.click('tr[data-id="0000-override"] button.end');
  await page.waitForSelector('#confirm[open]');
  assert.deepEqual(await isolation(page, '#confirm', OVERRIDE), [true]);
  // The dialog's own words keep their order: the title ends in "?", after the name.
  const title = await page.$eval('#confirm-title', (h) => [...h.childNodes].map((n) => n.nodeName));
  assert.deepEqual(title, ['#text', 'BDI', '#text', 'BDI', '#text']);
  await screenshot(page, 'confirm-override', {fullPage: false});
  await page.click('#confirm-yes');
  await page.waitForFunction(() => document.querySelector('#status').dataset.tone === 'ok');
  await settled(page);
  assert.deepEqual(await isolation(page, '#status', OVERRIDE), [true]);
  assert.equal((await column(page, 'id')).includes('0000-override'), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a shared folder\'s release button shows its meaning on hover and on focus, and keeps its name', async () => {
  for (const look of LOOKS) {
    const page = await openPage(shared.browser, look);
    await logIn(page, shared.server);
    const release = '#rows tr:nth-child(3) button.release';
    const tip = () => page.$eval(release, (b) => {
      const after = getComputedStyle(b, '::after');
      return {content: after.content, face: getComputedStyle(b, '::before').content, name: b.getAttribute('aria-label'),
        share: b.dataset.share, focused: document.activeElement === b};
    });
    const quiet = await tip();
    assert.equal(quiet.content, 'none', `${look.look}: no tip while untouched`);
    assert.match(quiet.name, /^Release shared folder .+ of .+$/, 'its accessible name');
    const phone = look.width < 500;
    // From the keyboard: Tab from the row's box reaches it.
    await page.focus('#rows tr:nth-child(3) input.select');
    for (let i = 0; i < 4 && !(await tip()).focused; ++i) await page.keyboard.press('Tab');
    const focused = await tip();
    assert.equal(focused.focused, true, look.look);
    if (phone) {
      assert.equal(focused.face, '"Release"', 'on a card the word is the face');
      assert.equal(focused.content, 'none');
    } else {
      assert.equal(focused.face, '"×"');
      assert.notEqual(focused.content, 'none', `${look.look}: the tip shows on focus`);
      assert.match(focused.content, /Release/);
    }
    await screenshot(page, `release-tip-focus-${look.look}`, {fullPage: false});
    await page.focus('#search');
    if (!phone) {
      await page.hover(release);
      assert.notEqual((await tip()).content, 'none', `${look.look}: the tip shows on hover`);
      await screenshot(page, `release-tip-hover-${look.look}`, {fullPage: false});
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

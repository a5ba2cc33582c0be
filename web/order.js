// The order of names, and a sort that leaves the page free meanwhile.

// Names in the order of the reader's language, numbers by their value:
// "Émile" with the E, "target 107" before "target 1007"; letter case and
// accents do not count. Equal names go by identifier.
const collator = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});

// Letters that carry no accent mark to take off but that people type as
// plain Latin letters all the same: "lucja" finds "Łucja", "soren" "Søren".
const PLAIN = new Map([
  ['ß', 'ss'], ['æ', 'ae'], ['œ', 'oe'], ['ø', 'o'], ['ł', 'l'], ['đ', 'd'], ['ð', 'd'],
  ['þ', 'th'], ['ı', 'i'], ['ħ', 'h'], ['ŧ', 't'], ['ŀ', 'l'], ['ĸ', 'k'],
]);
const PLAIN_LETTER = new RegExp(`[${[...PLAIN.keys()].join('')}]`, 'g');

// The text a search compares: letter case, accents and compatibility forms
// (ligatures, full-width letters) do not count, and the letters above read
// as their plain spelling, so "emile" finds "Émile" and "strasse" "Straße".
export function fold(text) {
  return text.toLowerCase().normalize('NFKD').replace(/\p{M}/gu, '')
    .replace(PLAIN_LETTER, (c) => PLAIN.get(c));
}

export function byName(a, b) {
  return collator.compare(a.name || '', b.name || '') || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

// The page gets its turn at least this often while a sort runs.
const SLICE_MS = 25;
const RUN = 2048;

function pause() {
  return globalThis.scheduler?.yield ? globalThis.scheduler.yield() : new Promise((r) => setTimeout(r, 0));
}

// `list` sorted by `compare` into a new array, in slices of SLICE_MS with
// the page's turn between them: sorted runs of RUN records, then merged two
// by two. A whole list of 10^5 names takes about half a second of
// collation, which would otherwise hold every key and click that long.
export async function sortInSlices(list, compare) {
  let slice = performance.now();
  const mayPause = async () => {
    if (performance.now() - slice < SLICE_MS) return;
    await pause();
    slice = performance.now();
  };
  let runs = [];
  for (let i = 0; i < list.length; i += RUN) {
    runs.push(list.slice(i, i + RUN).sort(compare));
    await mayPause();
  }
  while (runs.length > 1) {
    const merged = [];
    for (let r = 0; r + 1 < runs.length; r += 2) {
      const [a, b] = [runs[r], runs[r + 1]];
      const out = new Array(a.length + b.length);
      let i = 0;
      let j = 0;
      let k = 0;
      while (i < a.length && j < b.length) {
        out[k++] = compare(a[i], b[j]) <= 0 ? a[i++] : b[j++];
        if ((k & 1023) === 0) await mayPause();
      }
      while (i < a.length) out[k++] = a[i++];
      while (j < b.length) out[k++] = b[j++];
      merged.push(out);
    }
    if (runs.length % 2) merged.push(runs[runs.length - 1]);
    runs = merged;
  }
  return runs[0] || [];
}

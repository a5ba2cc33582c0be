// The hash buffer (hash_buffer.h).
#include "hash_buffer.h"

#include <algorithm>
#include <string>
#include <utility>

namespace vorn::quor {

namespace {

// Up to this many keys a lookup compares them all; past it the buffer
// keeps an index.
constexpr size_t kLinearKeys = 16;
// Emptying keeps at most this many slots for the next fill.
constexpr size_t kKeptSlots = 256;

}  // namespace

size_t HashFind(const QUOR_HASH* h, std::string_view key) {
  if (h->indexed) {
    auto it = h->index.find(key);
    return it == h->index.end() ? kNoSlot : it->second;
  }
  for (size_t i = 0; i < h->count; ++i)
    if (h->slots[i].key == key) return i;
  return kNoSlot;
}

namespace {

// Indexes slots [0, count) and the new key's slot. On failure (bad_alloc)
// the buffer is left without an index, as it was.
void HashBuildIndex(QUOR_HASH* h) {
  try {
    h->index.reserve(std::max(h->hint, 2 * kLinearKeys));
    for (size_t i = 0; i <= h->count; ++i) h->index.emplace(h->slots[i].key, i);
  } catch (...) {
    h->index.clear();
    throw;
  }
  h->indexed = true;
}

// Adds a key that the buffer does not hold. On failure (bad_alloc) the
// buffer is unchanged; only a slot past count may have changed.
void HashAppend(QUOR_HASH* h, std::string_view key, std::string_view value) {
  if (h->count == h->slots.size()) h->slots.emplace_back();
  Pair& slot = h->slots[h->count];
  slot.key.assign(key);
  slot.value.assign(value);
  if (h->indexed)
    h->index.emplace(slot.key, h->count);
  else if (h->count + 1 > kLinearKeys)
    HashBuildIndex(h);
  ++h->count;
}

// Drops the pairs from slot `count` on; their slots are kept.
void HashTruncate(QUOR_HASH* h, size_t count) {
  if (h->indexed)
    for (size_t i = count; i < h->count; ++i) h->index.erase(h->slots[i].key);
  h->count = count;
}

}  // namespace

// Sets key; on failure (bad_alloc) the buffer is unchanged.
void HashSet(QUOR_HASH* h, std::string_view key, std::string_view value) {
  size_t at = HashFind(h, key);
  if (at == kNoSlot)
    HashAppend(h, key, value);
  else
    h->slots[at].value.assign(value);
}

void HashClear(QUOR_HASH* h) {
  h->count = 0;
  if (h->indexed) {
    h->index.clear();
    h->indexed = false;
  }
  if (h->slots.size() > kKeptSlots) h->slots.erase(h->slots.begin() + kKeptSlots, h->slots.end());
}

// Sets all pairs of section i of the file, or none of them. Keys that the
// pairs do not name keep their storage, so texts handed out for them stay
// valid; on failure the new keys are dropped and the replaced values put
// back, each into the string it came from. The number of pairs set.
size_t HashSetSection(QUOR_HASH** ph, const SectionFile& file, size_t i) {
  QUOR_HASH* h = *ph;
  const size_t old_count = h->count;
  std::vector<std::pair<size_t, std::string>> replaced;  // slot, old value
  size_t count = 0;
  try {
    file.ForEachPair(i, [&](std::string_view key, std::string_view value) {
      size_t at = HashFind(h, key);
      if (at == kNoSlot) {
        HashAppend(h, key, value);
      } else {
        if (at < old_count) {
          replaced.emplace_back(at, std::string());
          replaced.back().second.swap(h->slots[at].value);
        }
        h->slots[at].value.assign(value);
      }
      ++count;
    });
  } catch (...) {
    HashTruncate(h, old_count);
    for (auto r = replaced.rbegin(); r != replaced.rend(); ++r) h->slots[r->first].value.swap(r->second);
    throw;
  }
  return count;
}

std::vector<Pair> HashPairs(const QUOR_HASH* h) {
  auto begin = h->slots.begin();
  return {begin, begin + static_cast<std::ptrdiff_t>(h->count)};
}

}  // namespace vorn::quor

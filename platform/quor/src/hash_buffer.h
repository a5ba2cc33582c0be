// The hash buffer behind QUOR_HASH, and what the C layer does with it.
#pragma once

#include <quor/quor.h>

#include <cstddef>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "section_file.h"

// The hash buffer. Filling it with the few pairs of one section and emptying
// it again is the module's inner loop, so both cost almost nothing once the
// buffer has been used: emptying keeps the slots and their strings'
// capacity for the next fill, and a small buffer finds keys by comparing
// them all, with no index to fill or clear.
struct QUOR_HASH {
  // Slots [0, count) hold the pairs in the order their keys were first set;
  // the slots after them are kept from earlier fills. A deque never moves its
  // elements, so a value handed out by QUORSzHashGetValue stays valid while
  // other keys are added.
  std::deque<vorn::quor::Pair> slots;
  size_t count = 0;
  // Once the buffer holds more than kLinearKeys keys: each key of
  // [0, count), as a view of its slot's key, to its slot. Empty otherwise.
  std::unordered_map<std::string_view, size_t> index;
  bool indexed = false;
  size_t hint = 0;  // the size given to QUORSzHashAlloc, for the index
};

namespace vorn::quor {

constexpr size_t kNoSlot = static_cast<size_t>(-1);

// The slot of `key`, or kNoSlot.
size_t HashFind(const QUOR_HASH* h, std::string_view key);
// Sets key; on failure (bad_alloc) the buffer is unchanged.
void HashSet(QUOR_HASH* h, std::string_view key, std::string_view value);
// Empties the buffer, keeping the storage of its first slots.
void HashClear(QUOR_HASH* h);
// Sets all pairs of section i of the file, or none of them (see there). The
// number of pairs set.
size_t HashSetSection(QUOR_HASH** ph, const SectionFile& file, size_t i);
// The buffer's pairs in order.
std::vector<Pair> HashPairs(const QUOR_HASH* h);

}  // namespace vorn::quor

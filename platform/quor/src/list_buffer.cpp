// The list buffer (list_buffer.h).
#include "list_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace vorn::quor {

size_t ListBytes(size_t capacity) { return offsetof(QUOR_LIST, szItem) + capacity * sizeof(char*); }

// Makes room for `need` items; *pl may move. False (list unchanged) when
// memory runs out.
bool ListReserve(QUOR_LIST** pl, size_t need) {
  QUOR_LIST* l = *pl;
  if (need <= static_cast<size_t>(l->nAlloc)) return true;
  if (need > INT32_MAX) return false;
  size_t capacity = static_cast<size_t>(l->nAlloc) * 2;
  if (capacity < need) capacity = need;
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  void* grown = std::realloc(l, ListBytes(capacity));
  if (grown == nullptr) return false;
  l = static_cast<QUOR_LIST*>(grown);
  l->nAlloc = static_cast<int32_t>(capacity);
  *pl = l;
  return true;
}

void ListClear(QUOR_LIST* l) {
  for (int32_t i = 0; i < l->nItem; ++i) std::free(l->szItem[i]);
  l->nItem = 0;
}

// Replaces the list's items by copies of the file's section names, or
// leaves it unchanged.
bool ListReplaceByNames(QUOR_LIST** pl, const SectionFile& file) {
  const size_t count = file.SectionCount();
  std::vector<char*> copies;
  copies.reserve(count);
  bool ok = ListReserve(pl, count);
  for (size_t i = 0; ok && i < count; ++i) {
    std::string_view name = file.SectionName(i);
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    if (copy == nullptr) {
      ok = false;
    } else {
      std::memcpy(copy, name.data(), name.size());
      copy[name.size()] = '\0';
      copies.push_back(copy);
    }
  }
  if (!ok) {
    for (char* c : copies) std::free(c);
    return false;
  }
  ListClear(*pl);
  for (size_t i = 0; i < copies.size(); ++i) (*pl)->szItem[i] = copies[i];
  (*pl)->nItem = static_cast<int32_t>(copies.size());
  return true;
}

}  // namespace vorn::quor

// What the C layer does with a list buffer (QUOR_LIST, whose layout
// quor.h gives).
#pragma once

#include <quor/quor.h>

#include <cstddef>

#include "section_file.h"

namespace vorn::quor {

// The bytes of a list of `capacity` items.
size_t ListBytes(size_t capacity);
// Makes room for `need` items; *pl may move. False (list unchanged) when
// memory runs out.
bool ListReserve(QUOR_LIST** pl, size_t need);
// Frees the items; the list stays, empty.
void ListClear(QUOR_LIST* l);
// Replaces the list's items by copies of the file's section names, or
// leaves it unchanged (false).
bool ListReplaceByNames(QUOR_LIST** pl, const SectionFile& file);

}  // namespace vorn::quor

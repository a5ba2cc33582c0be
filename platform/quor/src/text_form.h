// The text form of section files (docs/registry-format.md): how names, keys
// and values are written, and the scan that finds the bytes that end them.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::quor {

// A text as the consecutive pieces that make it, in order, without a copy.
using TextPieces = std::vector<std::string_view>;

// The text's size in bytes.
inline size_t SizeOf(const TextPieces& text) {
  size_t size = 0;
  for (std::string_view p : text) size += p.size();
  return size;
}

// The index of the first byte in data[from, end) that is `a`, `b` or `c`,
// or `end`. Lines are short: sixteen bytes at a time where the processor
// can, without the cost of a library call per line.
inline uint32_t FindAny(const char* data, uint32_t from, uint32_t end, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; end - from >= 16; from += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, va), _mm_cmpeq_epi8(bytes, vb)),
                                      _mm_cmpeq_epi8(bytes, vc));
    if (const int mask = _mm_movemask_epi8(hits)) return from + static_cast<uint32_t>(__builtin_ctz(mask));
  }
#endif
  for (; from < end; ++from) {
    const char x = data[from];
    if (x == a || x == b || x == c) return from;
  }
  return end;
}

inline uint32_t FindByte(const char* data, uint32_t from, uint32_t end, char a) {
  return FindAny(data, from, end, a, a, a);
}

// Each gives the text as it is written in a file; Decode undoes any of them.
std::string EncodeName(std::string_view name);
std::string EncodeKey(std::string_view key);
std::string EncodeValue(std::string_view value);
// Reads `\\` and `\xHH` (HH not 00); any other backslash stands for itself.
std::string Decode(std::string_view text);

}  // namespace vorn::quor

// The pairs of a hash buffer, read through the C interface, for the core
// library's tests.
#pragma once

#include <gtest/gtest.h>
#include <quor/quor.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every pair of h in order; a failing QUORSzHashGetPair fails the test.
inline Pairs HashPairs(const QUOR_HASH* h) {
  Pairs pairs;
  for (int i = 0; i < QUORSzHashCount(h); ++i) {
    const char* k;
    const char* v;
    EXPECT_EQ(QUORSzHashGetPair(h, i, &k, &v), 0);
    pairs.push_back({k, v});
  }
  return pairs;
}

}  // namespace vorn::test

// The hash buffer when memory runs out: a set or a section read that fails
// with ENOMEM leaves the buffer exactly as it was, down to the addresses of
// the values handed out. A program of its own, because it replaces the global
// operator new (for libquor too) to fail the N-th allocation on demand.
#include <quor/quor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "hash_pairs.h"
#include "test_support.h"

namespace {

// 0: no failure planned; otherwise the number of allocations left until the
// one that fails.
long g_fail_in = 0;

void* Allocate(std::size_t size) {
  if (g_fail_in > 0 && --g_fail_in == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using vorn::test::Pairs;
constexpr auto Get = vorn::test::HashPairs;

std::string Long(const std::string& key, const char* what) {
  return what + (" value of " + key) + ", longer than a short string";
}

// `count` keys from k<from>, with long values.
Pairs Keys(int from, int count, const char* what) {
  Pairs pairs;
  for (int i = from; i < from + count; ++i) {
    std::string key = "k" + std::to_string(i);
    pairs.push_back({key, Long(key, what)});
  }
  return pairs;
}

Pairs Join(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Making a buffer allocates, and so may the library's first call: each
// failure is answered (null, ENOMEM), never thrown out of the library.
TEST(QuorHashOutOfMemory, AllocationAnswersNullWithEnomem) {
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 100) << "never succeeded";
    g_fail_in = n;
    QUOR_HASH* h = QUORSzHashAlloc(1024);
    const int err = errno;
    const bool failed = g_fail_in == 0;
    g_fail_in = 0;
    if (!failed) {
      EXPECT_NE(h, nullptr);
      EXPECT_EQ(QUORSzHashSetValue(&h, "k", "v"), 0);
      QUORSzHashFree(h);
      break;
    }
    SCOPED_TRACE(testing::Message() << "allocation " << n << " failed");
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, ENOMEM);
  }
}

// Each row: the buffer's pairs before (after an earlier fill of `earlier`
// keys, emptied, whose storage the buffer may keep), the pairs to set or
// read, and what the buffer holds after a call that succeeds.
TEST(QuorHashOutOfMemory, FailedSetOrSectionReadLeavesTheBufferAsItWas) {
  const std::string path = vorn::test::RegistryPath();
  const struct {
    const char* what;
    int earlier;
    Pairs before;
    Pairs set;
    bool from_file;
    Pairs after;
  } rows[] = {
      {"read: replaced and new keys, small", 0, Keys(0, 2, "old"),
       Join({{"k1", Long("k1", "new")}}, Keys(2, 3, "new")), true,
       Join({{"k0", Long("k0", "old")}, {"k1", Long("k1", "new")}}, Keys(2, 3, "new"))},
      {"read: growing past the small buffer", 0, Keys(0, 10, "old"),
       Join({{"k3", Long("k3", "new")}}, Keys(10, 10, "new")), true,
       [] {
         Pairs p = Keys(0, 10, "old");
         p[3].second = Long("k3", "new");
         return Join(p, Keys(10, 10, "new"));
       }()},
      {"read: indexed buffer", 0, Keys(0, 20, "old"),
       Join({{"k5", Long("k5", "new")}, {"k19", Long("k19", "new")}}, Keys(20, 5, "new")), true,
       [] {
         Pairs p = Keys(0, 20, "old");
         p[5].second = Long("k5", "new");
         p[19].second = Long("k19", "new");
         return Join(p, Keys(20, 5, "new"));
       }()},
      {"read: into kept storage", 30, Keys(0, 2, "old"), Join(Keys(2, 3, "new"), Keys(40, 20, "new")), true,
       Join(Keys(0, 2, "old"), Join(Keys(2, 3, "new"), Keys(40, 20, "new")))},
      {"set: a new key that makes the buffer index its keys", 0, Keys(0, 16, "old"), Keys(16, 1, "new"), false,
       Join(Keys(0, 16, "old"), Keys(16, 1, "new"))},
      {"set: a new key into an indexed buffer", 0, Keys(0, 20, "old"), Keys(20, 1, "new"), false,
       Join(Keys(0, 20, "old"), Keys(20, 1, "new"))},
      {"set: a key's new value", 0, Keys(0, 3, "old"), {{"k1", Long("k1", "new") + ", longer still"}}, false,
       {{"k0", Long("k0", "old")}, {"k1", Long("k1", "new") + ", longer still"}, {"k2", Long("k2", "old")}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string text = "[s]\n";
    for (const auto& [k, v] : r.set) text += k + "=" + v + "\n";
    vorn::test::WriteFile(path, text);
    long failures = 0;
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 1000) << "never succeeded";
      QUOR_HASH* h = QUORSzHashAlloc(1024);
      ASSERT_NE(h, nullptr);
      for (const auto& [k, v] : Keys(100, r.earlier, "earlier"))
        ASSERT_EQ(QUORSzHashSetValue(&h, k.c_str(), v.c_str()), 0);
      QUORHashRemoveAll(h);
      for (const auto& [k, v] : r.before) ASSERT_EQ(QUORSzHashSetValue(&h, k.c_str(), v.c_str()), 0);
      std::vector<const char*> values;
      for (const auto& [k, v] : r.before) values.push_back(QUORSzHashGetValue(h, k.c_str()));
      // The shared parse of the file is made outside the planned failure.
      QUOR_HASH* scratch = QUORSzHashAlloc(0);
      ASSERT_GT(QUORFileGetSection(path.c_str(), "s", &scratch), 0);
      QUORSzHashFree(scratch);

      g_fail_in = n;
      int rc = 0;
      if (r.from_file) {
        rc = QUORFileGetSection(path.c_str(), "s", &h);
      } else {
        for (const auto& [k, v] : r.set)
          if (rc >= 0) rc = QUORSzHashSetValue(&h, k.c_str(), v.c_str());
      }
      const int err = errno;
      const bool failed = g_fail_in == 0;
      g_fail_in = 0;
      if (!failed) {
        EXPECT_GE(rc, 0);
        EXPECT_EQ(Get(h), r.after);
        QUORSzHashFree(h);
        break;
      }
      SCOPED_TRACE(testing::Message() << "allocation " << n << " failed");
      ++failures;
      EXPECT_LT(rc, 0);
      EXPECT_EQ(err, ENOMEM);
      EXPECT_EQ(Get(h), r.before);
      for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(QUORSzHashGetValue(h, r.before[i].first.c_str()), values[i]) << r.before[i].first;
      // The keys that the call would have added are nowhere, and setting
      // them one by one on what the failure left gives the full result.
      for (const auto& set : r.set) {
        const bool held = std::any_of(r.before.begin(), r.before.end(),
                                      [&](const auto& p) { return p.first == set.first; });
        EXPECT_EQ(QUORSzHashGetValue(h, set.first.c_str()) != nullptr, held) << set.first;
      }
      for (const auto& [k, v] : r.set) ASSERT_EQ(QUORSzHashSetValue(&h, k.c_str(), v.c_str()), 0);
      EXPECT_EQ(Get(h), r.after);
      QUORSzHashFree(h);
    }
    EXPECT_GT(failures, 0);
  }
}

}  // namespace

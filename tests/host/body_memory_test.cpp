// The front end's body memory (front_end/body_memory.h): the large bodies
// within their total, the forms apart within theirs and a number per address
// group, and every lease giving back what it took.
#include "front_end/body_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::serve {
namespace {

// Large total 100, forms' total 10, 2 forms in flight per group.
class BodyMemoryTest : public testing::Test {
 protected:
  BodyMemory memory_{100, 10, 2};
  std::vector<BodyMemory::Lease> held_;

  bool Large(size_t size) { return Keep(memory_.TakeLarge(size)); }
  bool Form(size_t size, const std::string& group) { return Keep(memory_.TakeForm(size, group)); }
  bool Keep(BodyMemory::Lease lease) {
    const bool taken = static_cast<bool>(lease);
    if (taken) held_.push_back(std::move(lease));
    return taken;
  }
};

TEST_F(BodyMemoryTest, EachKindIsBoundedOnItsOwn) {
  const struct {
    const char* what;
    bool large;
    size_t size;
    std::string group;
    bool taken;
  } steps[] = {
      {"a large body within the total", true, 60, "", true},
      {"another that would go beyond it", true, 41, "", false},
      {"one that fits what is left", true, 40, "", true},
      {"the large total is full, the forms' is not", false, 4, "a", true},
      {"a second form of the same group", false, 4, "a", true},
      {"a third of that group: beyond its number", false, 1, "a", false},
      {"another group's, within the forms' total", false, 2, "b", true},
      {"beyond the forms' total", false, 1, "c", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.large ? Large(s.size) : Form(s.size, s.group), s.taken);
  }
}

TEST_F(BodyMemoryTest, ALeaseGivesBackWhatItTookWhenItEnds) {
  ASSERT_TRUE(Form(5, "a"));
  ASSERT_TRUE(Form(5, "a"));
  ASSERT_TRUE(Large(100));
  EXPECT_FALSE(Form(1, "b"));
  EXPECT_FALSE(Large(1));
  held_.clear();
  EXPECT_EQ(memory_.FreedSincePeak(), 100u);
  // All of it again: the group's count went with its last body.
  EXPECT_TRUE(Form(5, "a"));
  EXPECT_TRUE(Form(5, "a"));
  EXPECT_TRUE(Large(100));
  memory_.ResetPeak();
  EXPECT_EQ(memory_.FreedSincePeak(), 0u);

  // Moved, a lease gives back once; returned early, not again.
  BodyMemory::Lease moved = std::move(held_.back());
  held_.pop_back();
  EXPECT_FALSE(Large(1));
  moved.Return();
  moved.Return();
  EXPECT_TRUE(Large(100));
  EXPECT_FALSE(Large(1));
}

}  // namespace
}  // namespace vorn::serve

#include <gtest/gtest.h>

#include "test_support.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) touches nothing; running them does.
  if (!testing::GTEST_FLAG(list_tests)) vorn::test::Isolate();
  return RUN_ALL_TESTS();
}

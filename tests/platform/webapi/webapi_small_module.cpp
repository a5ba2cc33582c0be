// Small modules for the loader's tests, one per definition:
// OTHER_MODULE      a valid table: "Test.Other" and a second "Test.Echo" 1 "echo"
// NULL_TABLE        GetAPITable returns no table
// BAD_ENTRY         an entry with a null method before the end of the table
// THROWING_TABLE    GetAPITable throws
// NO_TABLE          exports no GetAPITable at all
#include <vorn/webapi.h>

#include <stdexcept>

namespace {

void Answer(VORN::APIRequest*, VORN::APIResponse* response) { response->SetSuccess("other"); }

[[maybe_unused]] const VORN::APIEntry kTable[] = {
    {"Test.Other", 1, "who", Answer},
#if defined(BAD_ENTRY)
    {"Test.Other", 1, nullptr, Answer},
#endif
    {"Test.Echo", 1, "echo", Answer},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

#if !defined(NO_TABLE)
extern "C" __attribute__((visibility("default"))) const VORN::APIEntry* GetAPITable() {
#if defined(NULL_TABLE)
  return nullptr;
#elif defined(THROWING_TABLE)
  throw std::runtime_error("no table today");
#else
  return kTable;
#endif
}
#else
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 1; }
#endif

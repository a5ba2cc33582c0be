// Cost of the core library's section-file reads as the module makes them:
// "list" and "get" enumerate the registry and then read every section with
// one QUORFileGetSection call each. The parse is shared between the calls
// while the file is unchanged, also right after a write; a change before a
// scan costs one read and parse.
#include <benchmark/benchmark.h>
#include <quor/quor.h>
#include <vorn_paths.h>

#include <string>

#include "bench_support.h"

namespace {

// Arguments: the number of share sections; 1 when nothing writes the file,
// 0 when one value changes before every scan.
void BM_EnumerateAndReadEverySection(benchmark::State& state) {
  const char* path = VORN_REGISTRY_PATH;
  vorn::bench::WriteRegistry(path, static_cast<int>(state.range(0)), 1, false);
  const bool unchanged = state.range(1) != 0;
  QUOR_LIST* list = QUORSzListAlloc(1024);
  QUOR_HASH* hash = QUORSzHashAlloc(1024);
  long round = 0;
  for (auto _ : state) {
    if (!unchanged) {
      // Keep the file fresh: change one value before every scan.
      state.PauseTiming();
      QUORFileSetSectionValue(path, "PairedClientInfo", "round", std::to_string(round++).c_str());
      state.ResumeTiming();
    }
    if (QUORFileEnumSection(path, &list) < 0) state.SkipWithError("enumerate failed");
    for (int i = 0; i < list->nItem; ++i) {
      QUORHashRemoveAll(hash);
      if (QUORFileGetSection(path, list->szItem[i], &hash) < 0) state.SkipWithError("read failed");
    }
  }
  state.SetComplexityN(state.range(0));
  QUORSzHashFree(hash);
  QUORSzListFree(list);
}
BENCHMARK(BM_EnumerateAndReadEverySection)
    ->ArgsProduct({{100, 1000, 5000}, {0, 1}})
    ->ArgNames({"sections", "unchanged"})
    ->Unit(benchmark::kMillisecond);

// One locked, atomic write (read, parse, edit, write, flush, rename).
void BM_SetOneValue(benchmark::State& state) {
  const char* path = VORN_REGISTRY_PATH;
  vorn::bench::WriteRegistry(path, static_cast<int>(state.range(0)), 1, false);
  long i = 0;
  for (auto _ : state) {
    std::string value = std::to_string(i++);
    if (QUORFileSetSectionValue(path, "SHARE_folder0_0", "RunningID", value.c_str()) != 0)
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SetOneValue)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

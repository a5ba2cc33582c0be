// Cost of the core library's section-file reads as the module makes them:
// "list" and "get" enumerate the registry and then read every section with
// one QUORFileGetSection call each, and every call reads and parses the
// whole file. So a full scan grows with the square of the registry's size.
#include <benchmark/benchmark.h>
#include <quor/quor.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// A registry of n share sections in a fresh directory; removed on exit.
class Registry {
 public:
  explicit Registry(int n) {
    char tmpl[] = "/tmp/quor_bench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/vornQEL.info";
    std::ofstream out(path_);
    out << "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
    for (int i = 0; i < n; ++i)
      out << "[SHARE_folder" << i << "]\nRunningID=client" << i % 50 << "\nCompleteID=client" << i % 50
          << "\nPath=/volume1/folder" << i << "\n";
  }
  ~Registry() {
    unlink(path_.c_str());
    unlink((dir_ + "/.vornQEL.info.lock").c_str());
    rmdir(dir_.c_str());
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string dir_, path_;
};

void BM_EnumerateAndReadEverySection(benchmark::State& state) {
  Registry registry(static_cast<int>(state.range(0)));
  QUOR_LIST* list = QUORSzListAlloc(1024);
  QUOR_HASH* hash = QUORSzHashAlloc(1024);
  for (auto _ : state) {
    if (QUORFileEnumSection(registry.path(), &list) < 0) state.SkipWithError("enumerate failed");
    for (int i = 0; i < list->nItem; ++i) {
      QUORHashRemoveAll(hash);
      if (QUORFileGetSection(registry.path(), list->szItem[i], &hash) < 0) state.SkipWithError("read failed");
    }
  }
  state.SetComplexityN(state.range(0));
  QUORSzHashFree(hash);
  QUORSzListFree(list);
}
BENCHMARK(BM_EnumerateAndReadEverySection)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

// One locked, atomic write (read, parse, edit, write, flush, rename).
void BM_SetOneValue(benchmark::State& state) {
  Registry registry(static_cast<int>(state.range(0)));
  long i = 0;
  for (auto _ : state) {
    std::string value = std::to_string(i++);
    if (QUORFileSetSectionValue(registry.path(), "SHARE_folder0", "RunningID", value.c_str()) != 0)
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SetOneValue)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

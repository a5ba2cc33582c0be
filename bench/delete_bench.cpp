// Cost of one "delete" of a client identifier as the registry grows: the
// identifier takes the registry lock, enumerates the file and reads every
// share section (each read parses the whole file), so other programs wait
// for the lock for about this long per identifier. The client owns no
// folder here, so the file never changes and every iteration does the same
// work. Runs in a private IPC namespace when it can, so that the machine's
// registry semaphore is not touched; the registry is the build's own.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/stat.h>
#include <vorn/webapi.h>
#include <vorn_paths.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "frame/handlers.h"

namespace {

void WriteRegistry(int shares) {
  std::ofstream out(VORN_REGISTRY_PATH, std::ios::trunc);
  out << "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
  for (int i = 0; i < shares; ++i) {
    out << "[SHARE_folder" << i << "]\nRunningID=client" << i % 50 << "\nCompleteID=client" << i % 50
        << "\nPath=/volume1/folder" << i << "\n";
  }
}

void BM_DeleteOneClient(benchmark::State& state) {
  WriteRegistry(static_cast<int>(state.range(0)));
  VORN::APIRequest request;
  Json::Value ids(Json::arrayValue);
  ids.append("nobody-owns-this");
  request.SetParam("id", ids);
  request.SetParam("id_type", "");
  for (auto _ : state) {
    VORN::APIResponse response;
    DeletePairV1(&request, &response);
    if (!response.IsSuccess()) state.SkipWithError("delete failed");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DeleteOneClient)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

}  // namespace

int main(int argc, char** argv) {
  if (std::strcmp(VORN_ROOT, "/usr/vorn") == 0) {
    std::fprintf(stderr, "delete_bench: refusing to overwrite the production registry; build with VORN_PREFIX\n");
    return 1;
  }
  unshare(CLONE_NEWIPC);  // best effort: needs root
  const std::string etc = std::string(VORN_ROOT) + "/etc";
  for (size_t i = 1; i <= etc.size(); ++i) {
    if (i == etc.size() || etc[i] == '/') mkdir(etc.substr(0, i).c_str(), 0755);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(VORN_REGISTRY_PATH);
  return 0;
}

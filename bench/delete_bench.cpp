// Cost of one "delete" of a client identifier as the registry grows: the
// identifier takes the registry lock, enumerates the file and reads every
// share section, so other programs wait for the lock for about this long
// per identifier. The client owns no
// folder here, so the file never changes and every iteration does the same
// work.
#include <benchmark/benchmark.h>
#include <vorn/webapi.h>
#include <vorn_paths.h>

#include <string>

#include "bench_support.h"
#include "frame/handlers.h"

namespace {

void BM_DeleteOneClient(benchmark::State& state) {
  // 50 clients share the folders; the one named owns none.
  vorn::bench::WriteRegistry(VORN_REGISTRY_PATH, 50, static_cast<int>(state.range(0)) / 50, false);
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
    ->Complexity();

}  // namespace

// Cost of one "list" as the registry grows: the reader enumerates the file,
// reads every share and client section through the core library (one call
// each) and asks the service status, then sorts and pages the records. The
// registry is private to the benchmark; each client has a client section
// and two share sections.
#include <benchmark/benchmark.h>
#include <vorn/webapi.h>
#include <vorn_paths.h>

#include <string>

#include "bench_support.h"
#include "frame/handlers.h"

namespace {

void RunList(benchmark::State& state, const VORN::APIRequest& request) {
  vorn::bench::WriteRegistry(VORN_REGISTRY_PATH, static_cast<int>(state.range(0)), 2, true);
  VORN::APIRequest call = request;
  for (auto _ : state) {
    VORN::APIResponse response;
    ListPairV1(&call, &response);
    if (!response.IsSuccess()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(response);
  }
  state.SetComplexityN(state.range(0));
}

// All records, in identifier order, with their folders.
void BM_ListAll(benchmark::State& state) {
  VORN::APIRequest request;
  Json::Value additional(Json::arrayValue);
  additional.append("sync_shares");
  request.SetParam("additional", additional);
  RunList(state, request);
}

// The web interface's usual page: sorted by name, 50 records.
void BM_ListSortedPage(benchmark::State& state) {
  VORN::APIRequest request;
  request.SetParam("sort_by", "name");
  request.SetParam("sort_direction", "desc");
  request.SetParam("offset", 50);
  request.SetParam("limit", 50);
  RunList(state, request);
}

BENCHMARK(BM_ListAll)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ListSortedPage)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

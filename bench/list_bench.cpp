// Cost of one "list" as the registry grows: the reader enumerates the file,
// reads every share and client section through the core library (one call
// each) and asks the service status, then sorts and pages the records. The
// registry is the build's own (VORN_PREFIX); each client has a client
// section and two share sections.
#include <benchmark/benchmark.h>
#include <vorn/webapi.h>
#include <vorn_paths.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame/handlers.h"

namespace {

void WriteRegistry(int clients) {
  std::ofstream out(VORN_REGISTRY_PATH, std::ios::trunc);
  out << "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
  for (int i = 0; i < clients; ++i) {
    // Names in another order than the identifiers, so that sorting works.
    out << "[CLIENTID_client" << i << "]\nServerName=Host-" << (i * 7919) % clients << "\n";
    for (int s = 0; s < 2; ++s) {
      out << "[SHARE_folder" << i << "_" << s << "]\nRunningID=client" << i << "\nCompleteID=client" << i
          << "\nPath=/volume1/folder" << i << "_" << s << "\n";
    }
  }
}

void RunList(benchmark::State& state, const VORN::APIRequest& request) {
  WriteRegistry(static_cast<int>(state.range(0)));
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

int main(int argc, char** argv) {
  if (std::strcmp(VORN_ROOT, "/usr/vorn") == 0) {
    std::fprintf(stderr, "list_bench: refusing to overwrite the production registry; build with VORN_PREFIX\n");
    return 1;
  }
  std::filesystem::create_directories(std::string(VORN_ROOT) + "/etc");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(VORN_REGISTRY_PATH);
  return 0;
}

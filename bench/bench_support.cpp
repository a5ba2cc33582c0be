#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <fstream>

#include "isolation.h"

namespace vorn::bench {

void WriteRegistry(const std::string& path, int clients, int shares, bool client_sections) {
  std::ofstream out(path, std::ios::trunc);
  out << "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
  for (int i = 0; i < clients; ++i) {
    if (client_sections) out << "[CLIENTID_client" << i << "]\nServerName=Host-" << (i * 7919) % clients << "\n";
    for (int s = 0; s < shares; ++s) {
      out << "[SHARE_folder" << i << "_" << s << "]\nRunningID=client" << i << "\nCompleteID=client" << i
          << "\nPath=/volume1/folder" << i << "_" << s << "\n";
    }
  }
}

}  // namespace vorn::bench

// Every benchmark runs with a private registry tree and IPC namespace: it
// never touches the build's sample registry, the machine's files or the
// machine's registry semaphore.
int main(int argc, char** argv) {
  IsolateVornRoot("The benchmarks");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

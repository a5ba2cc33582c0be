// What a delete's read-back costs as the registry grows: one read of the
// registry file through the core library's section-file code and the
// pairing rules (what the front end does now, host/read_back.h) beside a
// "get" of the named client through the module (what the front end had a
// worker run before), both in process as root, where the module's
// privileged sections write no line. Before each run the file is replaced
// by rename with the same text, as a delete replaces it, so that neither
// finds a parse to reuse. The two alternate, round after round.
//
//     read_back_bench [N]...   N shares (N/5 clients of 5 shares), default 100000
//
// BENCH_ROUNDS rounds (default 9, at least 7). Options that begin with "--"
// (those make bench gives the Google Benchmark programs) are ignored.
#include <unistd.h>
#include <vorn/webapi.h>
#include <vorn_paths.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "frame/handlers.h"
#include "isolation.h"
#include "api/read_back.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string RegistryText(int shares) {
  std::string text = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
  for (int c = 0; c < shares / 5; ++c) {
    const std::string id = "client" + std::to_string(c);
    text += "[CLIENTID_" + id + "]\nServerName=Host-" + std::to_string(c * 7919 % (shares / 5)) + "\n";
    for (int s = 0; s < 5; ++s) {
      const std::string share = "folder" + std::to_string(c) + "_" + std::to_string(s);
      text += "[SHARE_" + share + "]\nRunningID=" + id + "\nCompleteID=" + id + "\nPath=/volume1/" + share + "\n";
    }
  }
  return text;
}

// The registry replaced by rename, as a write of the core library does.
void Replace(const std::string& text) {
  const std::string path = VORN_REGISTRY_PATH;
  std::ofstream(path + ".new", std::ios::trunc) << text;
  if (std::rename((path + ".new").c_str(), path.c_str()) != 0) {
    std::perror("read_back_bench: rename");
    std::exit(1);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double Time(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  IsolateVornRoot("read_back_bench");
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {100000};
  const char* rounds_text = std::getenv("BENCH_ROUNDS");
  const int rounds = std::max(7, rounds_text != nullptr ? std::atoi(rounds_text) : 9);
  std::printf("%-18s %-26s %-24s %s\n", "shares", "read-back (one file read)", "module \"get\" (before)", "ratio");
  for (int shares : sizes) {
    const std::string text = RegistryText(shares);
    const std::string victim = "client" + std::to_string(shares / 10);
    VORN::APIRequest get;
    Json::Value ids(Json::arrayValue);
    ids.append(victim);
    get.SetParam("id", ids);
    std::vector<double> read_back, module_get;
    for (int r = 0; r < rounds; ++r) {
      Replace(text);
      read_back.push_back(Time([&] {
        const vorn::serve::ReadBack back = vorn::serve::ReadRegistryBack(VORN_REGISTRY_PATH, {victim}, false);
        if (back.failed || back.still_paired.size() != 1) {
          std::fprintf(stderr, "read_back_bench: the read-back did not find %s paired\n", victim.c_str());
          std::exit(1);
        }
      }));
      Replace(text);
      module_get.push_back(Time([&] {
        VORN::APIRequest request = get;
        VORN::APIResponse response;
        GetPairV1(&request, &response);
        if (!response.IsSuccess()) {
          std::fprintf(stderr, "read_back_bench: get failed\n");
          std::exit(1);
        }
      }));
    }
    const double a = Median(read_back), b = Median(module_get);
    char size[32];
    std::snprintf(size, sizeof size, "%d (%.1f MB)", shares, text.size() / 1e6);
    std::printf("%-18s %-26s %-24s %.3fx (medians of %d alternating rounds)\n", size,
                (std::to_string(a).substr(0, 6) + " ms").c_str(), (std::to_string(b).substr(0, 6) + " ms").c_str(),
                a / b, rounds);
  }
  return 0;
}

// call_bench: the registry's reads as users run them, whole processes in
// alternating rounds beside the floor of a read. The floor is two processes:
// one that reads the file once and splits it into lines and pairs, and one
// that makes, as root, the four id reads that entering and leaving each
// privileged section of the call prescribe (read_floor). The cases are
// `vorn-webapi call` (as root, the module of this build) of "list" with a
// page of 50 and "sync_shares", of "list" with limit=-1 (what the page asks
// for), and of "get" of one client. Each round runs every case once, each
// round starting one case later; the table shows the minimum and the median
// of the rounds, each median over the floor's (the floor of a round being the
// sum of its two processes), the peak memory of the whole list over file
// plus answer, and (up to 10^5 shares) the system calls per section read
// that strace -c -f counts in one more "list" of a page.
//
// With BENCH_DISK=DIR, also "delete" of one client with its 5 shares, the
// registry on the file system of DIR (a directory made there, bound over the
// registry's directory in this process's namespace), beside its floor: one
// process (served_floor as root) that reads and splits the file and makes
// the one durable whole-file write that the delete makes. The registry is
// written anew before each of them.
//
// Usage: call_bench [N...] (default 100000), as root (make bench runs it in
// private namespaces through IsolateVornRoot). BENCH_ROUNDS=R rounds (at
// least 7). CALL_HOST=PATH and CALL_MODULE=PATH measure another build's host
// and module (a figure from before a change) beside the same floor.
#include <vorn_paths.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"
#include "whole_process.h"

namespace {

using vorn::bench::Process;
using vorn::bench::RunProcess;

std::string Env(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

struct Case {
  std::string name;
  std::vector<std::string> argv;
};

struct Figures {
  std::vector<double> seconds;
  long peak_kb = 0;
  size_t answer = 0;
};

double Min(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Ms(double s) {
  char b[32];
  std::snprintf(b, sizeof b, s >= 10 ? "%.1f s" : "%.0f ms", s >= 10 ? s : s * 1e3);
  return b;
}

// The calls that strace -c -f counts in one run of argv (0 when strace is
// missing or its summary does not parse).
long SystemCalls(const std::vector<std::string>& argv) {
  const std::string summary = std::string(VORN_ROOT) + "/tmp/strace.txt";
  std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-c", "-o", summary};
  traced.insert(traced.end(), argv.begin(), argv.end());
  if (RunProcess(traced, true).out.empty()) return 0;
  std::ifstream in(summary);
  std::string line;
  long calls = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() >= 5 && w.back() == "total") calls = std::atol(w[3].c_str());
  }
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  IsolateVornRoot("The benchmark");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {100000};
  const int rounds = std::max(7, std::atoi(Env("BENCH_ROUNDS", "7").c_str()));
  const std::string host = Env("CALL_HOST", BENCH_HOST);
  const std::string module = Env("CALL_MODULE", BENCH_MODULE);
  const std::string path = VORN_REGISTRY_PATH;
  std::printf("Whole processes as users run them (`vorn-webapi call` as root, registry on the tmpfs), %d rounds;\n"
              "host %s\n\n",
              rounds, host.c_str());
  std::printf("| case | shares | min | median | median / floor |\n|---|---|---|---|---|\n");
  std::vector<std::string> verdicts;
  for (long shares : sizes) {
    {
      const std::string text = vorn::bench::RegistryText(shares);
      std::ofstream(path, std::ios::binary) << text;
    }  // the text is freed: this process stays small for the peak memory of its children
    const long clients = std::max(1L, shares / 5);
    // The file test, the enumeration, the status, and one per share and
    // client section.
    const long sections = 3 + shares + clients;
    const auto call = [&](std::vector<std::string> params) {
      std::vector<std::string> a = {host, "call", "--module", module, "VORN.QEL.Server.Pair", "1"};
      a.insert(a.end(), params.begin(), params.end());
      return a;
    };
    const std::vector<Case> cases = {
        {"floor: read and split", {READ_FLOOR, "read", path}},
        {"floor: 4 id reads per section, as root", {READ_FLOOR, "ids", std::to_string(sections)}},
        {"\"list\", page of 50, sync_shares",
         call({"list", "sort_by=name", "sort_direction=desc", "offset=0", "limit=50", "additional=[\"sync_shares\"]"})},
        {"\"list\" limit=-1, sync_shares",
         call({"list", "sort_by=name", "offset=0", "limit=-1", "additional=[\"sync_shares\"]"})},
        {"\"get\" of one client", call({"get", "id=[\"client" + std::to_string(clients / 2) + "\"]"})},
    };
    std::vector<Figures> figures(cases.size());
    for (int round = 0; round < rounds; ++round) {
      std::fprintf(stderr, "call_bench: %ld shares, round %d of %d\n", shares, round + 1, rounds);
      for (size_t k = 0; k < cases.size(); ++k) {
        const size_t i = (k + static_cast<size_t>(round)) % cases.size();
        const Process p = RunProcess(cases[i].argv);
        figures[i].seconds.push_back(p.seconds);
        figures[i].peak_kb = std::max(figures[i].peak_kb, p.peak_kb);
        figures[i].answer = p.out.size();
      }
    }
    std::vector<double> floor;
    for (int r = 0; r < rounds; ++r) floor.push_back(figures[0].seconds[r] + figures[1].seconds[r]);
    const double floor_median = Median(floor);
    for (size_t i = 0; i < cases.size(); ++i) {
      const double median = Median(figures[i].seconds);
      std::printf("| %s | %ld | %s | %s | %.2fx |\n", cases[i].name.c_str(), shares, Ms(Min(figures[i].seconds)).c_str(),
                  Ms(median).c_str(), median / floor_median);
    }
    std::printf("| floor (the two processes, per round) | %ld | %s | %s | 1.00x |\n", shares, Ms(Min(floor)).c_str(),
                Ms(floor_median).c_str());
    const double file = static_cast<double>(vorn::bench::RegistryText(shares).size());
    const double peak = static_cast<double>(figures[3].peak_kb) * 1024;
    const double memory = peak / (file + static_cast<double>(figures[3].answer));
    // strace stops the process at every call: at 10^6 sections that takes
    // minutes, and the count per section is the same as at 10^5.
    const long calls = shares <= 100000 ? SystemCalls(cases[2].argv) : -1;
    const double per_read = static_cast<double>(calls) / static_cast<double>(sections);
    char line[512];
    const auto verdict = [&](const char* what, double figure, double goal, const char* unit) {
      std::snprintf(line, sizeof line, "| %s | 10^%d | %.2f%s | %.1f%s | %s |", what,
                    static_cast<int>(std::to_string(shares).size() - 1), figure, unit, goal, unit,
                    figure <= goal ? "met" : "MISSED");
      verdicts.push_back(line);
    };
    verdict("\"list\" page / floor, `call` as root", Median(figures[2].seconds) / floor_median, 1.5, "x");
    verdict("\"get\" / floor, `call` as root", Median(figures[4].seconds) / floor_median, 1.5, "x");
    verdict("\"list\" limit=-1 / floor, `call` as root", Median(figures[3].seconds) / floor_median, 2.5, "x");
    verdict("peak memory of \"list\" limit=-1 / (file + answer), `call` as root", memory, 3.0, "x");
    if (calls == 0) {
      verdicts.push_back("| system calls per section read: not measured (no strace, or its summary did not parse) | | | | |");
    } else if (calls > 0) {
      verdict("system calls per section read (strace -c -f, \"list\" page), `call` as root", per_read, 5.0, "");
    }
  }
  const std::string disk = Env("BENCH_DISK", "");
  if (!disk.empty()) {
    vorn::bench::PutRegistryOnDisk(disk);
    std::printf("\n\"delete\" of one client with 5 shares, the registry on %s (%s), %d rounds:\n\n", disk.c_str(),
                vorn::bench::FileSystemOf(disk).c_str(), rounds);
    std::printf("| case | shares | min | median | median / floor |\n|---|---|---|---|---|\n");
    for (long shares : sizes) {
      const std::string text = vorn::bench::RegistryText(shares);
      const long clients = std::max(1L, shares / 5);
      const std::vector<Case> cases = {
          {"floor: read and split, one durable write (served_floor)", {SERVED_FLOOR, "root", "0", path, "1"}},
          {"\"delete\" of one client",
           {host, "call", "--module", module, "VORN.QEL.Server.Pair", "1", "delete",
            "id=[\"client" + std::to_string(clients / 3) + "\"]", "id_type=\"\""}},
      };
      std::vector<std::vector<double>> seconds(cases.size());
      for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "call_bench: delete at %ld shares on %s, round %d of %d\n", shares, disk.c_str(), round + 1,
                     rounds);
        for (size_t k = 0; k < cases.size(); ++k) {
          const size_t i = (k + static_cast<size_t>(round)) % cases.size();
          vorn::bench::DurableWrite(path, text);
          const Process p = RunProcess(cases[i].argv);
          if (i == 1 && p.out != "{\"success\":true,\"data\":null}\n") {
            std::fprintf(stderr, "call_bench: the delete answered %s\n", p.out.c_str());
            return 1;
          }
          seconds[i].push_back(p.seconds);
        }
      }
      const double floor_median = Median(seconds[0]);
      for (size_t i = 0; i < cases.size(); ++i) {
        std::printf("| %s | %ld | %s | %s | %.2fx |\n", cases[i].name.c_str(), shares, Ms(Min(seconds[i])).c_str(),
                    Ms(Median(seconds[i])).c_str(), Median(seconds[i]) / floor_median);
      }
      char line[512];
      const double ratio = Median(seconds[1]) / floor_median;
      std::snprintf(line, sizeof line, "| \"delete\" / (floor + its write), `call` as root, %s | 10^%d | %.2fx | 1.3x | %s |",
                    vorn::bench::FileSystemOf(disk).c_str(), static_cast<int>(std::to_string(shares).size() - 1), ratio,
                    ratio <= 1.3 ? "met" : "MISSED");
      verdicts.push_back(line);
    }
  }
  std::printf("\n| verdict (path) | size | figure | goal | |\n|---|---|---|---|---|\n");
  for (const std::string& v : verdicts) std::printf("%s\n", v.c_str());
  return 0;
}

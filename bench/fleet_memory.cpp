// The fleet console's memory for its merged records: S servers of N clients
// each, every server's "list" answer (as serve writes it) read into the
// console's compact records, against the bytes of those answers; then the
// time of a search, a sort by name and a page of 50 over all of them.
//   fleet_memory [SERVERS [CLIENTS]]     (default 100 x 10000: 10^6 records)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fleet/merged_view.h"

namespace {

long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One server's answer: clients of one to three shares, names of 10 to 20 characters.
std::string Answer(int server, int clients) {
  std::string body = R"({"success":true,"data":{"clients":[)";
  for (int i = 0; i < clients; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) body += ',';
    body += R"({"additional":{"sync_shares":[)";
    for (int k = 0; k <= i % 3; ++k) body += (k ? ",\"" : "\"") + std::string(k == 0 ? "docs-" : "photos-") + n + "\"";
    body += R"(]},"id":"c)" + std::to_string(server) + "-" + n + R"(","name":"Workstation )" +
            std::string(static_cast<size_t>(i % 11), 'x') + n + "\"}";
  }
  body += R"(],"offset":0,"total":)" + std::to_string(clients) + "}}";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int servers = argc > 1 ? std::atoi(argv[1]) : 100;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 10000;
  malloc_trim(0);
  const long before = RssKib();
  std::vector<vorn::fleet::ServerData> data;
  size_t json = 0, kept = 0;
  for (int s = 0; s < servers; ++s) {
    auto records = std::make_shared<vorn::fleet::ClientRecords>();
    {
      const std::string body = Answer(s, clients);
      json += body.size();
      std::string error;
      int code;
      if (!vorn::fleet::ParseListAnswer(body, records.get(), &error, &code)) {
        std::fprintf(stderr, "fleet_memory: %s\n", error.c_str());
        return 1;
      }
    }
    kept += records->bytes();
    vorn::fleet::ServerData d;
    d.name = "server-" + std::to_string(s);
    d.labels["server"] = d.name;
    d.state = vorn::fleet::State::kCurrent;
    d.records = records;
    d.digest = std::to_string(s);
    data.push_back(std::move(d));
  }
  malloc_trim(0);
  const long after = RssKib();
  std::printf("records %d x %d = %d\n", servers, clients, servers * clients);
  std::printf("answers' JSON        %10.1f MB\n", json / 1e6);
  std::printf("records held         %10.1f MB  (%.2fx the JSON)\n", kept / 1e6, double(kept) / double(json));
  std::printf("resident growth      %10.1f MB  (%.2fx the JSON)\n", (after - before) * 1024 / 1e6,
              double(after - before) * 1024 / double(json));

  vorn::fleet::ClientQuery q;
  q.q = "x1";
  q.sort_by = "name";
  q.limit = 50;
  q.offset = 100;
  std::vector<double> times;
  size_t matched = 0;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const vorn::fleet::ClientsPage page = vorn::fleet::QueryClients(data, q);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    matched = page.answer["clients"].size();
  }
  std::sort(times.begin(), times.end());
  std::printf("search + sort by name + page of 50 (%zu rows): median %.1f ms of 7\n", matched, times[3]);
  return 0;
}

// The registry's costs as it grows, as ratios to baselines measured in the
// same run: "list" and "get" of a registry that nobody writes, that was
// written just before the call, and that another program replaces by
// rename every 100 ms; "delete" of one client beside its own whole-file
// writes; `qel-registry add` beside one such write and beside the least a
// program can do for it (bench/add_floor.cpp); the whole
// `vorn-webapi call` beside a Python configparser script that gives the same
// answer; peak memory. Registries of N shares, N/5 clients (5 shares each),
// 4 keys per share section and 2 per client section.
//
// Usage: registry_bench [N...] (default 1000 10000 100000). Runs as root in a
// private registry tree (make bench, scripts/bench.sh). BENCH_ROUNDS=R
// measures the sizes up to 10^5 R times, one size after the other in each
// round, and takes each figure's median over the rounds (the largest peak
// memory): a machine that slows down for a while then spoils one round of a
// figure, not the ratio between two sizes.
//
// BENCH_DISK=DIR measures the rows of durable writes ("delete" and
// `qel-registry add`, each beside its writes) a second time, with the
// registry's directory on the file system of DIR (make bench: the build
// directory, normally on a disk): a fresh directory made in DIR is
// bind-mounted, in the benchmark's namespace only, over the tmpfs's etc/,
// and removed with its files when the benchmark ends. On the tmpfs fsync
// costs nothing, so "durable" writes there are mere copies; on a disk they
// cost what they cost on a server. BENCH_DISK_ONLY=1 measures only those
// rows. BENCH_PYTHON=0 leaves the configparser script out (at 10^6 shares
// it takes minutes). The release of many clients in one "delete" beside one
// durable write per client (MeasureRelease) is measured at the sizes from
// 10^4 on, on the tmpfs and on BENCH_DISK; BENCH_RELEASE_ONLY=1 measures only
// that.
#include <fcntl.h>
#include <quor/quor.h>
#include <signal.h>
#include <sys/mount.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn/webapi.h>
#include <vorn_paths.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frame/handlers.h"
#include "isolation.h"
#include "registry_writer.h"
#include "whole_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::bench::DurableWrite;
using vorn::bench::FileSystemOf;
using vorn::bench::Process;
using vorn::bench::PutRegistryOnDisk;
using vorn::bench::ReadAndSplit;
using vorn::bench::RegistryText;
using vorn::bench::RunProcess;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "registry_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Reads the effective user and group ids `times` times, as leaving a
// privileged section does once. (The calls are system calls that the
// compiler may not drop.)
void ReadEffectiveIds(long times) {
  for (long i = 0; i < times; ++i) {
    (void)geteuid();
    (void)getegid();
  }
}

// The median of runs of f, at least 5 (3 of a second or more) and until
// about `budget` seconds have passed (at most 25). `before` runs untimed
// before each run.
double Median(const std::function<void()>& f, const std::function<void()>& before = nullptr,
              double budget = 2.0) {
  std::vector<double> times;
  const auto start = Clock::now();
  const auto more = [&] {
    if (times.size() < 3) return true;
    if (times.size() < 5 && times.back() < 1.0) return true;
    return Seconds(start, Clock::now()) < budget && times.size() < 25;
  };
  while (more()) {
    if (before) before();
    const auto a = Clock::now();
    f();
    times.push_back(Seconds(a, Clock::now()));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

VORN::APIRequest ListRequest() {
  VORN::APIRequest r;
  r.SetParam("sort_by", "name");
  r.SetParam("sort_direction", "desc");
  r.SetParam("offset", 0);
  r.SetParam("limit", 50);
  Json::Value additional(Json::arrayValue);
  additional.append("sync_shares");
  r.SetParam("additional", additional);
  return r;
}

VORN::APIRequest IdRequest(const std::string& id) {
  VORN::APIRequest r;
  Json::Value ids(Json::arrayValue);
  ids.append(id);
  r.SetParam("id", ids);
  return r;
}

void Call(void (*handler)(VORN::APIRequest*, VORN::APIResponse*), VORN::APIRequest request) {
  VORN::APIResponse response;
  handler(&request, &response);
  if (!response.IsSuccess()) {
    std::fprintf(stderr, "registry_bench: a call failed: %s\n", VORN::EnvelopeText(response).c_str());
    std::exit(1);
  }
}

// Another program that replaces the registry by rename every 100 ms
// (through the library's write) until it is stopped.
class RenamingWriter {
 public:
  explicit RenamingWriter(const std::string& path) {
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      for (long round = 0; round < 100000 && getppid() != 1; ++round) {
        QUORFileSetSectionValue(path.c_str(), "PairedClientInfo", "round", std::to_string(round).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ~RenamingWriter() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

void WriteFull(int fd, const void* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
    if (n <= 0) Die("write to the spawner");
    done += static_cast<size_t>(n);
  }
}

void ReadFull(int fd, void* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = read(fd, static_cast<char*>(data) + done, size - done);
    if (n <= 0) Die("read from the spawner");
    done += static_cast<size_t>(n);
  }
}

void WriteText(int fd, const std::string& text) {
  const uint64_t size = text.size();
  WriteFull(fd, &size, sizeof size);
  WriteFull(fd, text.data(), text.size());
}

std::string ReadText(int fd) {
  uint64_t size = 0;
  ReadFull(fd, &size, sizeof size);
  std::string text(size, '\0');
  ReadFull(fd, text.data(), size);
  return text;
}

// Starts the measured programs from a process forked at the start, while
// this one is still small: a program's peak memory counts the pages that its
// process had when it called exec, and this process holds whole registries.
class Spawner {
 public:
  void Start() {
    int requests[2], answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) Die("pipe");
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      close(requests[1]);
      close(answers[0]);
      for (;;) {
        uint64_t count = 0;
        ReadFull(requests[0], &count, sizeof count);
        if (count == 0) _exit(0);
        std::vector<std::string> argv;
        for (uint64_t i = 0; i < count; ++i) argv.push_back(ReadText(requests[0]));
        const Process p = RunProcess(argv);
        WriteFull(answers[1], &p.seconds, sizeof p.seconds);
        WriteFull(answers[1], &p.peak_kb, sizeof p.peak_kb);
        WriteText(answers[1], p.out);
      }
    }
    close(requests[0]);
    close(answers[1]);
    to_ = requests[1];
    from_ = answers[0];
  }
  void Stop() {
    const uint64_t none = 0;
    WriteFull(to_, &none, sizeof none);
    waitpid(pid_, nullptr, 0);
  }
  Process Run(const std::vector<std::string>& argv) {
    const uint64_t count = argv.size();
    WriteFull(to_, &count, sizeof count);
    for (const std::string& a : argv) WriteText(to_, a);
    Process p;
    ReadFull(from_, &p.seconds, sizeof p.seconds);
    ReadFull(from_, &p.peak_kb, sizeof p.peak_kb);
    p.out = ReadText(from_);
    return p;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

Spawner g_spawner;

Process MedianProcess(const std::vector<std::string>& argv, int runs) {
  std::vector<Process> all;
  for (int i = 0; i < runs; ++i) all.push_back(g_spawner.Run(argv));
  std::sort(all.begin(), all.end(), [](const Process& a, const Process& b) { return a.seconds < b.seconds; });
  Process p = all[all.size() / 2];
  for (const Process& q : all) p.peak_kb = std::max(p.peak_kb, q.peak_kb);
  return p;
}

std::vector<std::string> CallArgv() {
  return {BENCH_HOST,   "call",           "--module",  BENCH_MODULE,   "VORN.QEL.Server.Pair",
          "1",          "list",           "sort_by=name", "sort_direction=desc", "offset=0",
          "limit=50",   "additional=[\"sync_shares\"]"};
}

// One size's measurements, in seconds (memory in bytes).
struct Row {
  long shares = 0;
  double file_bytes = 0;
  std::map<std::string, double> t;
  std::map<std::string, double> disk;  // the durable writes' rows on BENCH_DISK
};

std::string Ms(double s) {
  char b[32];
  if (s >= 10) std::snprintf(b, sizeof b, "%.1f s", s);
  else if (s >= 0.01) std::snprintf(b, sizeof b, "%.0f ms", s * 1e3);
  else std::snprintf(b, sizeof b, "%.2f ms", s * 1e3);
  return b;
}

std::string Ratio(double a, double b) {
  char r[32];
  std::snprintf(r, sizeof r, "%.1fx", b > 0 ? a / b : 0);
  return r;
}

// "delete" of one client with its 5 shares (each time from the fixture)
// beside its 10 durable whole-file writes; with `add_too`, also the pairing
// of a new client with one share, `qel-registry add` as a program and the
// same in process, beside one durable write, and the program's add into a
// registry of one client. Into `t`; leaves the fixture in place.
void MeasureWrites(Row& row, const std::string& text, bool add_too, std::map<std::string, double>& t) {
  const std::string path = VORN_REGISTRY_PATH;
  const long clients = std::max(1L, row.shares / 5);
  const std::string victim = "client" + std::to_string(clients / 3);
  VORN::APIRequest delete_request = IdRequest(victim);
  delete_request.SetParam("id_type", "");
  t["delete"] = Median([&] { Call(DeletePairV1, delete_request); }, [&] { DurableWrite(path, text); });
  // The registry as another program left it: not the bytes that this
  // process parsed last, so that the add in process parses it as the
  // program must.
  long version = 0;
  const auto changed = [&] { DurableWrite(path, text + "# version " + std::to_string(version++) + "\n"); };
  t["10 writes"] = Median([&] {
    for (int i = 0; i < 10; ++i) DurableWrite(path, text);
  });
  if (add_too) {
    long n = 0;
    t["add"] = Median(
        [&] {
          const std::string id = "new" + std::to_string(n++);
          g_spawner.Run({BENCH_REGISTRY_TOOL, "add", "--registry", path, "--client", id, "--name", "New " + id,
                         "--share", "share_" + id});
        },
        changed);
    t["add in process"] = Median(
        [&] {
          const std::string id = "new" + std::to_string(n++);
          const vorn::tool::PairingResult r = vorn::tool::AddPairing(path, {id, "New " + id, {"share_" + id}});
          if (r.status != 0) {
            std::fprintf(stderr, "registry_bench: the add failed: %s\n", r.errors.empty() ? "" : r.errors[0].c_str());
            std::exit(1);
          }
        },
        changed);
    // The least a program can do: start, read the file, append, one
    // durable write.
    t["add floor"] = Median(
        [&] {
          const std::string id = "new" + std::to_string(n++);
          g_spawner.Run({BENCH_ADD_FLOOR, path, id});
        },
        changed);
    t["1 write"] = Median([&] { DurableWrite(path, text); });
    // The same command into a registry of one client: what starting and
    // ending the process costs.
    const std::string small = RegistryText(5);
    t["add small"] = Median(
        [&] {
          g_spawner.Run({BENCH_REGISTRY_TOOL, "add", "--registry", path, "--client", "new", "--name", "New",
                         "--share", "share_new"});
        },
        [&] { DurableWrite(path, small); });
  }
  DurableWrite(path, text);
}

// Each figure's median over the rows of one size (the largest peak memory).
Row MedianRow(const std::vector<Row>& all) {
  Row row = all.front();
  for (auto& [key, value] : row.t) {
    std::vector<double> values;
    for (const Row& r : all) values.push_back(r.t.at(key));
    std::sort(values.begin(), values.end());
    value = key == "call peak" ? values.back() : values[values.size() / 2];
  }
  return row;
}

Row Measure(long shares) {
  const std::string path = VORN_REGISTRY_PATH;
  const std::string text = RegistryText(shares);
  DurableWrite(path, text);
  Row row;
  row.shares = shares;
  row.file_bytes = static_cast<double>(text.size());
  const long clients = std::max(1L, shares / 5);
  const std::string some_client = "client" + std::to_string(clients / 2);
  auto& t = row.t;

  t["floor"] = Median([&] { ReadAndSplit(path); });
  long round = 0;
  auto touch = [&] {
    QUORFileSetSectionValue(path.c_str(), "PairedClientInfo", "round", std::to_string(round++).c_str());
  };
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {{"list", [] { Call(ListPairV1, ListRequest()); }},
               {"get", [&] { Call(GetPairV1, IdRequest(some_client)); }}};
  for (const auto& c : calls) {
    c.call();  // the first read of the file
    t[std::string(c.name) + " settled"] = Median(c.call);
    t[std::string(c.name) + " written"] = Median(c.call, touch);
    RenamingWriter writer(path);
    t[std::string(c.name) + " renaming"] = Median(c.call, nullptr, 2.0);
  }
  // What leaving a privileged section reads when it starts, the effective
  // user and group ids (two system calls), for every section of that "list":
  // the file test, the enumeration, the status, one per share and client
  // section read.
  t["leave ids"] = Median([&] { ReadEffectiveIds(3 + shares + clients); });

  // `qel-registry add` is measured into a registry of 2000 clients.
  MeasureWrites(row, text, clients == 2000, row.t);

  Process call = MedianProcess(CallArgv(), 3);
  t["call"] = call.seconds;
  t["call peak"] = static_cast<double>(call.peak_kb) * 1024;
  t["answer"] = static_cast<double>(call.out.size());
  const char* python_env = std::getenv("BENCH_PYTHON");
  if (python_env != nullptr && std::string(python_env) == "0") return row;
  Process py = MedianProcess({"/usr/bin/python3", BENCH_PYTHON_LIST, path}, 3);
  t["python"] = py.seconds;
  if (py.out != call.out) {
    std::fprintf(stderr, "registry_bench: the configparser script's answer differs from the module's\n%.300s\n%.300s\n",
                 py.out.c_str(), call.out.c_str());
    std::exit(1);
  }
  return row;
}

// Releasing many clients of 5 shares each in one "delete", the host as users
// run it (`vorn-webapi call ... delete id=[...]`, as root), beside the floor
// of one durable write per client: served_floor writing the file's bytes as
// many times (a temporary file written and flushed, renamed, the directory
// flushed), also as a process that starts and reads the file. At least 7
// rounds, the two in turn, each from the fixture; figures per client, the
// median of the rounds, into `t`. How many clients: ReleasedClients.
long ReleasedClients(long shares) { return shares >= 100000 ? 20 : 50; }

void MeasureRelease(Row& row, int rounds, std::map<std::string, double>& t) {
  const std::string path = VORN_REGISTRY_PATH;
  const std::string text = RegistryText(row.shares);
  row.file_bytes = static_cast<double>(text.size());
  const long clients = std::max(1L, row.shares / 5);
  const long n = std::min(clients, ReleasedClients(row.shares));
  std::string ids = "[";
  for (long i = 0; i < n; ++i) ids += (i > 0 ? ",\"client" : "\"client") + std::to_string(i * clients / n) + "\"";
  ids += "]";
  const std::vector<std::string> call = {BENCH_HOST, "call", "--module", BENCH_MODULE, "VORN.QEL.Server.Pair", "1",
                                         "delete",   "id=" + ids, "id_type=\"\""};
  const std::vector<std::string> floor = {BENCH_SERVED_FLOOR, "root", "0", path, std::to_string(n)};
  std::vector<double> released, floors;
  for (int round = 0; round < std::max(7, rounds); ++round) {
    DurableWrite(path, text);
    const Process p = g_spawner.Run(call);
    if (p.out != "{\"success\":true,\"data\":null}\n") Die("the release answered " + p.out);
    // Every share of the released clients emptied, and no other.
    size_t emptied = 0;
    std::ifstream in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = after.find("RunningID=\n"); at != std::string::npos; at = after.find("RunningID=\n", at + 1))
      ++emptied;
    if (emptied != static_cast<size_t>(5 * n)) Die("the release emptied " + std::to_string(emptied) + " shares");
    released.push_back(p.seconds / static_cast<double>(n));
    DurableWrite(path, text);
    floors.push_back(g_spawner.Run(floor).seconds / static_cast<double>(n));
  }
  std::sort(released.begin(), released.end());
  std::sort(floors.begin(), floors.end());
  t["release per client"] = released[released.size() / 2];
  t["release floor"] = floors[floors.size() / 2];
  t["release clients"] = static_cast<double>(n);
  t["release rounds"] = static_cast<double>(released.size());
  DurableWrite(path, text);
}

// The durable writes' rows ("delete" and `qel-registry add`, each beside
// its writes) again, with the registry on BENCH_DISK, into row.disk.
void MeasureDiskWrites(Row& row) {
  const std::string text = RegistryText(row.shares);
  row.file_bytes = static_cast<double>(text.size());
  DurableWrite(VORN_REGISTRY_PATH, text);
  MeasureWrites(row, text, true, row.disk);
}

std::string SizeName(long n) {
  int e = 0;
  for (long m = n; m >= 10 && m % 10 == 0; m /= 10) ++e;
  return std::string("10^") + std::to_string(e);
}

// Growth between neighbouring sizes that differ tenfold: for each (label,
// key), the figure `key` of `table` at the larger size over the smaller.
void PrintGrowth(const std::vector<Row>& rows, std::map<std::string, double> Row::*table,
                 const std::vector<std::pair<const char*, const char*>>& figures) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].shares != rows[i - 1].shares * 10) continue;
    std::printf("\nGrowth %s -> %s:", SizeName(rows[i - 1].shares).c_str(), SizeName(rows[i].shares).c_str());
    const char* separator = "";
    for (const auto& [label, key] : figures) {
      if ((rows[i].*table).count(key) == 0 || (rows[i - 1].*table).count(key) == 0) continue;
      std::printf("%s %s %s", separator, label, Ratio((rows[i].*table).at(key), (rows[i - 1].*table).at(key)).c_str());
      separator = ";";
    }
    std::printf("\n");
  }
}

void PrintRelease(const std::vector<Row>& rows, std::map<std::string, double> Row::*table, const std::string& where) {
  std::printf("\nReleasing clients of 5 shares each in one \"delete\" (`vorn-webapi call`, as root), the registry on %s:\n\n| case |",
              where.c_str());
  for (const Row& r : rows)
    if ((r.*table).count("release per client") != 0) std::printf(" %s shares (%.1f MB) |", SizeName(r.shares).c_str(), r.file_bytes / 1e6);
  std::printf("\n|---|");
  for (const Row& r : rows)
    if ((r.*table).count("release per client") != 0) std::printf("---|");
  const auto line = [&](const char* label, const std::function<std::string(const std::map<std::string, double>&)>& cell) {
    std::printf("\n| %s |", label);
    for (const Row& r : rows)
      if ((r.*table).count("release per client") != 0) std::printf(" %s |", cell(r.*table).c_str());
  };
  line("the release, per client", [](const std::map<std::string, double>& m) {
    return Ms(m.at("release per client")) + " (" + Ratio(m.at("release per client"), m.at("release floor")) +
           " one durable write; " + std::to_string(static_cast<long>(m.at("release clients"))) + " clients, " +
           std::to_string(static_cast<long>(m.at("release rounds"))) + " rounds)";
  });
  line("one durable whole-file write per client (served_floor, a process)",
       [](const std::map<std::string, double>& m) { return Ms(m.at("release floor")); });
  std::printf("\n");
  for (const Row& r : rows) {
    if ((r.*table).count("release per client") == 0) continue;
    const double ratio = (r.*table).at("release per client") / (r.*table).at("release floor");
    std::printf("goal at %s shares: per client at most 1.5x one durable write: %.1fx, %s\n", SizeName(r.shares).c_str(),
                ratio, ratio <= 1.5 ? "met" : "MISSED");
  }
}

void PrintDiskWrites(const std::vector<Row>& rows, const std::string& where) {
  std::printf("\nThe durable writes again, the registry on %s (%s):\n\n| case |", where.c_str(),
              FileSystemOf(where).c_str());
  for (const Row& r : rows) std::printf(" %s shares (%.1f MB) |", SizeName(r.shares).c_str(), r.file_bytes / 1e6);
  std::printf("\n|---|");
  for (size_t i = 0; i < rows.size(); ++i) std::printf("---|");
  const auto line = [&](const char* label, const std::function<std::string(const Row&)>& cell) {
    std::printf("\n| %s |", label);
    for (const Row& r : rows) std::printf(" %s |", cell(r).c_str());
  };
  line("\"delete\" of one client with 5 shares", [](const Row& r) {
    return Ms(r.disk.at("delete")) + " (" + Ratio(r.disk.at("delete"), r.disk.at("10 writes")) + " its 10 writes)";
  });
  line("its 10 durable whole-file writes alone", [](const Row& r) { return Ms(r.disk.at("10 writes")); });
  line("`qel-registry add` into the registry (N/5 clients), the program", [](const Row& r) {
    return Ms(r.disk.at("add")) + " (" + Ratio(r.disk.at("add"), r.disk.at("1 write")) + " one write)";
  });
  line("the same add in process", [](const Row& r) {
    return Ms(r.disk.at("add in process")) + " (" + Ratio(r.disk.at("add in process"), r.disk.at("1 write")) +
           " one write)";
  });
  line("a C++ program that reads the file, appends the same pairing and writes it durably (no parse, lock or check)",
       [](const Row& r) {
         return Ms(r.disk.at("add floor")) + " (" + Ratio(r.disk.at("add floor"), r.disk.at("1 write")) +
                " one write; the add " + Ratio(r.disk.at("add"), r.disk.at("add floor")) + " this)";
       });
  line("one durable whole-file write", [](const Row& r) { return Ms(r.disk.at("1 write")); });
  line("the program's add into a registry of one client", [](const Row& r) { return Ms(r.disk.at("add small")); });
  std::printf("\n");
  PrintGrowth(rows, &Row::disk,
              {{"delete", "delete"}, {"its 10 writes", "10 writes"}, {"one write", "1 write"},
               {"add, the program", "add"}, {"add in process", "add in process"}});
}

void Print(const std::vector<Row>& rows) {
  const auto size_name = SizeName;
  std::printf("\n| case |");
  for (const Row& r : rows) std::printf(" %s shares (%.1f MB) |", size_name(r.shares).c_str(), r.file_bytes / 1e6);
  std::printf("\n|---|");
  for (size_t i = 0; i < rows.size(); ++i) std::printf("---|");
  std::printf("\n");
  const struct {
    const char* label;
    const char* key;
    const char* base;  // ratio to this case of the same size
    const char* base_name;
    bool percent = false;  // the ratio as a percentage
  } lines[] = {
      {"read the file once and split it into lines and pairs: the floor", "floor", nullptr, ""},
      {"\"list\", file settled", "list settled", "floor", "floor"},
      {"\"list\", file written just before the call", "list written", "list settled", "settled"},
      {"\"list\" while another program renames in a new version every 100 ms", "list renaming", "list settled",
       "settled"},
      {"leaving reads the effective ids, once for each privileged section of that \"list\"", "leave ids",
       "list settled", "of \"list\" settled", true},
      {"\"get\" of one client, settled", "get settled", "floor", "floor"},
      {"\"get\", file written just before the call", "get written", "get settled", "settled"},
      {"\"get\" while another program renames every 100 ms", "get renaming", "get settled", "settled"},
      {"\"delete\" of one client with 5 shares", "delete", "10 writes", "its 10 writes"},
      {"its 10 durable whole-file writes alone", "10 writes", nullptr, ""},
      {"`vorn-webapi call` of \"list\" (process start included)", "call", nullptr, ""},
      {"a Python configparser script that gives the same \"list\" answer", "python", "call", "the call"},
  };
  for (const auto& l : lines) {
    std::printf("| %s |", l.label);
    for (const Row& r : rows) {
      if (r.t.count(l.key) == 0) {
        std::printf(" not measured |");
        continue;
      }
      double v = r.t.at(l.key);
      const double base = l.base != nullptr ? r.t.at(l.base) : 0;
      if (l.percent) std::printf(" %s (%.0f%% %s) |", Ms(v).c_str(), base > 0 ? 100 * v / base : 0, l.base_name);
      else if (l.base != nullptr) std::printf(" %s (%s %s) |", Ms(v).c_str(), Ratio(v, base).c_str(), l.base_name);
      else std::printf(" %s |", Ms(v).c_str());
    }
    std::printf("\n");
  }
  std::printf("| peak memory of the \"list\" call (file + answer) |");
  for (const Row& r : rows) {
    const double base = r.file_bytes + r.t.at("answer");
    std::printf(" %.1f MB (%s file + answer) |", r.t.at("call peak") / 1e6, Ratio(r.t.at("call peak"), base).c_str());
  }
  std::printf("\n");
  for (const Row& r : rows) {
    if (r.t.count("add") == 0) continue;
    std::printf(
        "\n`qel-registry add` into a registry of 2000 clients on the tmpfs: %s (%s one durable write of %s); in "
        "process %s (%s); the same add into a registry of one client (process start and end): %s; a C++ program "
        "that only reads the file, appends the pairing and writes it durably: %s (%s)\n",
        Ms(r.t.at("add")).c_str(), Ratio(r.t.at("add"), r.t.at("1 write")).c_str(), Ms(r.t.at("1 write")).c_str(),
        Ms(r.t.at("add in process")).c_str(), Ratio(r.t.at("add in process"), r.t.at("1 write")).c_str(),
        Ms(r.t.at("add small")).c_str(), Ms(r.t.at("add floor")).c_str(),
        Ratio(r.t.at("add floor"), r.t.at("1 write")).c_str());
  }
  PrintGrowth(rows, &Row::t,
              {{"floor", "floor"},
               {"list settled", "list settled"},
               {"list written", "list written"},
               {"list renaming", "list renaming"},
               {"get settled", "get settled"},
               {"get written", "get written"},
               {"get renaming", "get renaming"},
               {"delete", "delete"},
               {"call", "call"},
               {"python", "python"},
               {"peak memory", "call peak"}});
}

}  // namespace

int main(int argc, char** argv) {
  IsolateVornRoot("The benchmark");
  const char* disk_env = std::getenv("BENCH_DISK");
  const std::string disk = disk_env == nullptr ? "" : disk_env;
  const char* only_env = std::getenv("BENCH_DISK_ONLY");
  const char* release_env = std::getenv("BENCH_RELEASE_ONLY");
  const bool release_only = release_env != nullptr && std::string(release_env) == "1";
  const bool disk_only = release_only || (!disk.empty() && only_env != nullptr && std::string(only_env) == "1");
  g_spawner.Start();
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  const char* rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env == nullptr ? 1 : std::atoi(rounds_env));
  std::vector<Row> rows(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) rows[i].shares = sizes[i];
  std::vector<std::vector<Row>> measured(sizes.size());
  for (int round = 0; round < rounds && !disk_only; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (round > 0 && sizes[i] > 100000) continue;
      std::fprintf(stderr, "registry_bench: %ld shares (round %d of %d)...\n", sizes[i], round + 1, rounds);
      measured[i].push_back(Measure(sizes[i]));
    }
  }
  for (size_t i = 0; i < sizes.size() && !disk_only; ++i) rows[i] = MedianRow(measured[i]);
  // The release of many clients at 10^4 shares and more.
  const auto release = [&](std::map<std::string, double> Row::*table, const char* where) {
    for (Row& row : rows) {
      if (row.shares < 10000) continue;
      std::fprintf(stderr, "registry_bench: %ld shares, releasing clients on %s...\n", row.shares, where);
      MeasureRelease(row, rounds, row.*table);
    }
  };
  if (!disk_only || release_only) release(&Row::t, "the tmpfs");
  if (!disk.empty()) {
    PutRegistryOnDisk(disk);
    for (Row& row : rows) {
      if (release_only) break;
      std::fprintf(stderr, "registry_bench: %ld shares, the durable writes on %s...\n", row.shares, disk.c_str());
      MeasureDiskWrites(row);
    }
    release(&Row::disk, disk.c_str());
  }
  g_spawner.Stop();
  if (!disk_only) Print(rows);
  if (!disk.empty() && !release_only) PrintDiskWrites(rows, disk);
  if (!disk_only || release_only) PrintRelease(rows, &Row::t, "the tmpfs (fsync costs nothing)");
  if (!disk.empty()) PrintRelease(rows, &Row::disk, disk + " (" + FileSystemOf(disk) + ")");
  return 0;
}

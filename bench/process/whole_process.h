// What the benchmarks of whole processes share: the registry they read, the
// least a reader of it must do, and running a program to its end.
#pragma once

#include <string>
#include <vector>

namespace vorn::bench {

// A registry of `shares` share sections, shares / 5 client sections (5
// shares each) and the layout section: 4 keys per share, 2 per client.
// Client names run in another order than their identifiers.
std::string RegistryText(long shares);
// How many sections RegistryText(shares) holds.
long RegistrySections(long shares);

// The file read once (one read into a buffer of its size) and split into
// lines and pairs; the number of lines.
size_t ReadAndSplit(const std::string& path);

// A whole-file write as the library makes it durable: a temporary file,
// written, flushed, renamed over the file, the directory flushed.
void DurableWrite(const std::string& path, const std::string& text);

// The name of the file system that holds `dir` ("ext4", "tmpfs, in memory").
std::string FileSystemOf(const std::string& dir);

// Puts the registry's directory on the file system of `parent` for the rest
// of the run: a fresh directory made there, bound (in this process's mount
// namespace) over the registry's directory, and removed with its files at
// exit. On a tmpfs fsync costs nothing; on a disk it costs what it does on
// a server.
void PutRegistryOnDisk(const std::string& parent);

struct Process {
  double seconds = 0;
  long peak_kb = 0;  // ru_maxrss
  std::string out;   // stdout
};

// Runs argv (argv[0] a path) to its end with stdout captured and stderr to
// /dev/null; exits the benchmark when it fails (unless `may_fail`).
Process RunProcess(const std::vector<std::string>& argv, bool may_fail = false);

}  // namespace vorn::bench

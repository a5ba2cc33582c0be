// Real storage servers for the fleet tests: each a `vorn-webapi serve` on a
// free loopback port with a registry of its own (its own mount namespace
// binds the server's directory over the registry's, and its own IPC
// namespace holds its registry lock), a token and a read-only token. And a
// tiny TCP server that answers garbage.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "test_support.h"

namespace vorn::test {


class StorageServer {
 public:
  // Starts serve with `clients` and `options` added to its command line; a
  // test failure when it does not start within 20 s.
  explicit StorageServer(const std::vector<PairedClient>& clients, const std::vector<std::string>& options = {});
  ~StorageServer();  // kills it (continued first when stopped)
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& token_file() const { return token_file_; }
  const std::string& read_token_file() const { return read_token_file_; }
  std::string token() const;

  // Kills it and starts it again on the same port with the same tokens
  // (a new run: every tag it gave before ends).
  void Restart();
  // Replaces the registry by one rename, as the registry's writers do.
  void SetClients(const std::vector<PairedClient>& clients);
  // The server's own "list" (limit -1, additional sync_shares) with the token: its data.
  Json::Value List() const;
  // SIGSTOP / SIGCONT of the front end alone, or of its workers (the zygote's children).
  void Freeze(bool frozen);
  void FreezeWorkers(bool frozen);

 private:
  void Launch(const std::string& listen);
  void Kill();

  std::string dir_;
  std::vector<std::string> options_;
  std::string token_file_, read_token_file_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool frozen_ = false;
};

// Accepts connections on a free loopback port and answers each with bytes
// that are not HTTP, then closes it. Runs on a thread of its own until
// destroyed.
class GarbageServer {
 public:
  GarbageServer();
  ~GarbageServer();
  GarbageServer(const GarbageServer&) = delete;
  GarbageServer& operator=(const GarbageServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A small HTTP/1.1 server on a free loopback port that answers every
// request with 200 and "{}" after `delay_ms`, keeping connections open, and
// counts what it saw: connections accepted, requests, and the most
// requests it held at once. One thread of its own, until destroyed.
class CountingHttpServer {
 public:
  explicit CountingHttpServer(int delay_ms);
  ~CountingHttpServer();
  CountingHttpServer(const CountingHttpServer&) = delete;
  CountingHttpServer& operator=(const CountingHttpServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int requests() const { return requests_; }
  int most_at_once() const { return most_at_once_; }
  // The request lines received, in order.
  std::vector<std::string> lines() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  int delay_ms_;
  std::atomic<int> accepted_{0}, requests_{0}, most_at_once_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A self-signed certificate for 127.0.0.1 (RSA, made by openssl in `dir`)
// and its public key's pin (sha256//BASE64).
struct Certificate {
  std::string cert, key, pin;
};
Certificate MakeCertificate(const std::string& dir, const std::string& name);

// A loopback port where nothing listens (bound once, then closed).
int ClosedPort();

// Writes `text` to `path` with mode 0600 (a token file the console accepts).
void WritePrivate(const std::string& path, const std::string& text);

}  // namespace vorn::test

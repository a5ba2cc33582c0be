/*
 * Turns a directory of JSON target-group files into a list of servers sorted by name.
 * LoadInventory picks the files and hands them one by one to a FileReader, which parses the text,
 * checks the groups and appends entries to a shared vector; sorting that vector then brings
 * repeated names side by side. Problems go to a shared error list while checking carries on, and
 * growth of that list is what keeps the caller's inventory unchanged. Find relies on the order the
 * load leaves behind.
 */
#include "fleet/inventory.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <set>

#include <vorn/error_text.h>
#include <vorn/unique_fd.h>

#include "fleet/token_file.h"

namespace vorn::fleet {
namespace {

// The message in ReadWhole spells this limit out as "16 MiB", so the two change together.
constexpr size_t kMaxFile = 16u << 20;

bool ReadWhole(const std::string& path, std::string* text, std::string* error) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the regular-file
  // test below can refuse it; O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  vorn::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    *error = vorn::ErrorText("cannot open it", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "it is not a regular file";
    return false;
  }
  char buf[65536];
  ssize_t n;
  // A read interrupted by a signal is tried again with n at -1, hence the n > 0 test before the
  // append.
  while ((n = read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text->append(buf, static_cast<size_t>(n));
    // Tested after the append, so the text may overshoot by up to one buffer before reading stops;
    // exactly 16 MiB still passes.
    if (text->size() > kMaxFile) {
      *error = "it is larger than 16 MiB";
      return false;
    }
  }
  if (n < 0) {
    *error = vorn::ErrorText("cannot read it", errno);
    return false;
  }
  return true;
}

bool ValidLabelName(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Splits "host:port" / "[v6]:port"; false when it is neither.
bool SplitTarget(const std::string& target, std::string* host, int* port) {
  size_t colon;
  // For "[::1]:5443" close is 4, the host becomes "::1" without its brackets, colon is 5 and the
  // digits are "5443".
  if (!target.empty() && target[0] == '[') {
    const size_t close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') return false;
    *host = target.substr(1, close - 1);
    in6_addr addr;
    if (inet_pton(AF_INET6, host->c_str(), &addr) != 1) return false;
    colon = close + 1;
  } else {
    // An IPv6 address without brackets fails here: "::1:5443" splits at its last colon, and the
    // host "::1" then holds characters the loop refuses.
    colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = target.substr(0, colon);
    for (char c : *host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    }
  }
  const std::string digits = target.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing; 99999 still converts and is refused by
  // the range test.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *port = std::stoi(digits);
  return *port >= 1 && *port <= 65535;
}

// Expects the host as SplitTarget returns it, without brackets. Names are not resolved: apart from
// the exact word "localhost", a host must be a literal address, with 127 as its first byte for
// IPv4.
bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// "sha256//BASE64;sha256//BASE64": each pin a SHA-256 (44 base64 characters).
bool ValidPins(const std::string& pins) {
  size_t start = 0;
  while (true) {
    const size_t end = pins.find(';', start);
    const std::string pin = pins.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A 32-byte digest takes 43 base64 characters and one "=", so a pin is 8 + 44 = 52 long. A
    // trailing ";" leaves an empty last pin, which fails here.
    if (pin.rfind("sha256//", 0) != 0 || pin.size() != 8 + 44 || pin.back() != '=') return false;
    for (size_t i = 8; i + 1 < pin.size(); ++i) {
      const char c = pin[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Reads one file; LoadInventory makes a temporary one per file. The error list belongs to the
// caller and must outlive the reader.
class FileReader {
 public:
  FileReader(std::string file, std::vector<InventoryError>* errors) : file_(std::move(file)), errors_(errors) {}

  void Fail(int entry, const std::string& message) { errors_->push_back({file_, entry, message}); }

  // Appends the file's servers to *servers; problems to the errors.
  void Read(const std::string& path, std::vector<ServerEntry>* servers) {
    std::string text, error;
    if (!ReadWhole(path, &text, &error)) return Fail(0, error);
    Json::CharReaderBuilder builder;
    // Strict mode also refuses comments, text after the list and repeated keys, so a label written
    // twice is an error and neither value silently wins.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &error)) {
      while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
      return Fail(0, "not JSON: " + error);
    }
    if (!root.isArray()) return Fail(0, "not a JSON list of target groups");
    // Entries count from 1 because 0 stands for the file as a whole in an InventoryError.
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) ReadGroup(static_cast<int>(i) + 1, root[i], servers);
  }

 private:
  // Returns early where the later checks would have nothing to work on; other problems are
  // recorded and checking goes on, so one run reports several faults of an entry.
  void ReadGroup(int entry, const Json::Value& group, std::vector<ServerEntry>* servers) {
    if (!group.isObject()) return Fail(entry, "not an object with \"targets\" and \"labels\"");
    for (const std::string& key : group.getMemberNames()) {
      if (key != "targets" && key != "labels") Fail(entry, "unknown member \"" + key + "\"");
    }
    // On a const value a missing member reads as null, so an absent "targets" fails the same test
    // as one of the wrong type.
    const Json::Value& targets = group["targets"];
    if (!targets.isArray() || targets.empty()) return Fail(entry, "\"targets\" must be a list of one \"host:port\"");
    if (targets.size() > 1) {
      return Fail(entry, "\"targets\" names " + std::to_string(targets.size()) +
                             " servers; each server needs a group of its own with its own \"server\" label");
    }
    if (!targets[0].isString()) return Fail(entry, "a target must be a string \"host:port\"");
    ServerEntry server;
    server.target = targets[0].asString();
    server.source = file_ + " entry " + std::to_string(entry);
    std::string host;
    int port = 0;
    if (!SplitTarget(server.target, &host, &port)) {
      Fail(entry, "target \"" + server.target + "\" is not host:port");
    }
    const Json::Value& labels = group["labels"];
    if (!labels.isObject()) return Fail(entry, "\"labels\" must be an object (with \"server\" at least)");
    std::string scheme = "https", read_token_file, token_file;
    for (const std::string& name : labels.getMemberNames()) {
      const Json::Value& value = labels[name];
      if (!value.isString()) {
        Fail(entry, "label \"" + name + "\" must be a string");
        continue;
      }
      const std::string text = value.asString();
      if (!ValidLabelName(name)) {
        Fail(entry, "\"" + name + "\" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)");
      } else if (name == "__vorn_read_token_file") {
        read_token_file = text;
      } else if (name == "__vorn_token_file") {
        token_file = text;
      } else if (name == "__vorn_ca_file") {
        server.ca_file = text;
      } else if (name == "__vorn_pinned_key") {
        server.pinned_key = text;
      } else if (name == "__scheme__") {
        scheme = text;
      } else if (name.rfind("__vorn_", 0) == 0) {
        // Reached after the known names were matched, so "__vorn_tokn_file" ends here, while
        // "__metrics_path__" matches no branch and is dropped.
        Fail(entry, "unknown label \"" + name + "\"");
      } else if (name.rfind("__", 0) != 0) {
        server.labels[name] = text;
      }
    }
    // The count test keeps operator[] from inserting an empty "server" label when there is none.
    server.name = server.labels.count("server") ? server.labels["server"] : "";
    if (server.name.empty()) Fail(entry, "the label \"server\" is missing or empty");
    // The host is empty when the target could not be split that far; that was reported above, so
    // no loopback complaint is added.
    if (scheme != "https" && scheme != "http") {
      Fail(entry, "__scheme__ \"" + scheme + "\" is neither https nor http");
    } else if (scheme == "http" && !host.empty() && !IsLoopback(host)) {
      Fail(entry, "plain http to " + server.target + ", which is not a loopback address: its tokens would cross "
                  "the network in clear; serve it with --tls-cert and use https");
    }
    if (scheme == "http" && (!server.ca_file.empty() || !server.pinned_key.empty())) {
      Fail(entry, "__vorn_ca_file and __vorn_pinned_key need https");
    }
    // Built from the target as written, so an IPv6 address keeps the brackets a URL needs.
    server.base_url = scheme + "://" + server.target;
    if (!server.pinned_key.empty() && !ValidPins(server.pinned_key)) {
      Fail(entry, "__vorn_pinned_key must be sha256//BASE64 (44 characters), several joined by ';'");
    }
    if (!server.ca_file.empty()) {
      struct stat st;
      if (stat(server.ca_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(server.ca_file.c_str(), R_OK) != 0) {
        Fail(entry, "__vorn_ca_file " + server.ca_file + " is not a readable file");
      }
    }
    std::string error;
    if (read_token_file.empty()) {
      Fail(entry, "the label \"__vorn_read_token_file\" is missing (the path of the server's read-only token)");
    } else if (!ReadTokenFile(read_token_file, &server.read_token, &error)) {
      Fail(entry, error);
    }
    if (!token_file.empty() && !ReadTokenFile(token_file, &server.token, &error)) Fail(entry, error);
    // The full token is empty for a view-only server, which leaves nothing to compare.
    if (!server.token.empty() && server.token == server.read_token) {
      Fail(entry, "__vorn_token_file and __vorn_read_token_file hold the same token");
    }
    // An entry with problems is still appended, so that its name takes part in the duplicate
    // check; the recorded errors make LoadInventory discard the whole list.
    servers->push_back(std::move(server));
  }

  std::string file_;
  std::vector<InventoryError>* errors_;
};

}  // namespace

const ServerEntry* Inventory::Find(const std::string& name) const {
  // The binary search needs the servers sorted by name. The pointer returned points into the
  // vector and is invalid once that is replaced or resized.
  auto it = std::lower_bound(servers.begin(), servers.end(), name,
                             [](const ServerEntry& s, const std::string& n) { return s.name < n; });
  return it != servers.end() && it->name == name ? &*it : nullptr;
}

std::string InventoryError::Text() const {
  return file + ": " + (entry > 0 ? "entry " + std::to_string(entry) + ": " : "") + message;
}

bool LoadInventory(const std::string& dir, Inventory* inventory, std::vector<InventoryError>* errors) {
  // The caller's list may already hold errors, so success is judged by growth and not by
  // emptiness.
  const size_t errors_before = errors->size();
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) {
    errors->push_back({dir, 0, vorn::ErrorText("cannot read the inventory directory", errno)});
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    // The length test comes before compare, where size() - 5 would wrap around for a shorter name.
    if (name[0] == '.' || name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    names.push_back(name);
  }
  // readdir gives no fixed order; sorting makes the order of errors repeatable.
  std::sort(names.begin(), names.end());
  std::vector<ServerEntry> servers;
  for (const std::string& name : names) FileReader(dir + "/" + name, errors).Read(dir + "/" + name, &servers);
  // Being stable, the sort keeps equal names in file and entry order, so a duplicate is reported
  // at the later entry and points to the one before it.
  std::stable_sort(servers.begin(), servers.end(),
                   [](const ServerEntry& a, const ServerEntry& b) { return a.name < b.name; });
  for (size_t i = 1; i < servers.size(); ++i) {
    // Empty names are skipped because ReadGroup already reported them.
    if (!servers[i].name.empty() && servers[i].name == servers[i - 1].name) {
      const std::string& where = servers[i].source;
      // Takes source apart again: "/d/a.json entry 3" gives "/d/a.json" and 3, with 7 the length
      // of " entry ". Searching from the end copes with a path that itself contains " entry ".
      const size_t at = where.rfind(" entry ");
      errors->push_back({where.substr(0, at), std::stoi(where.substr(at + 7)),
                         "server \"" + servers[i].name + "\" is already named by " + servers[i - 1].source});
    }
  }
  if (errors->size() != errors_before) return false;
  inventory->servers = std::move(servers);
  return true;
}

}  // namespace vorn::fleet

#include "front_end/conditional.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace vorn::serve {
namespace {

long long Nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

// FNV-1a over `text`, from `basis` (the hash so far).
uint64_t Fnv(uint64_t basis, std::string_view text) {
  uint64_t h = basis;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Appends the decimal digits of `value` and `end` to *out.
template <typename Number>
void AppendNumber(std::string* out, Number value, char end) {
  char digits[24];
  char* last = std::to_chars(digits, digits + sizeof digits, value).ptr;
  *last++ = end;
  out->append(digits, last);
}

std::string TrimSpace(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

uint64_t TextHash(const std::string& text) { return Fnv(14695981039346656037ULL, text); }

FileState ReadFileState(const std::vector<std::string>& paths, std::chrono::milliseconds settle) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long settled_before =
      Nanoseconds(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(settle).count();
  FileState state;
  state.settled = true;
  state.identity.reserve(paths.size() * 96);
  for (const std::string& path : paths) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      // A file that is not there is a state of its own; one that cannot be
      // looked at (no right to its directory, an I/O error) is no state.
      const int err = errno;
      state.identity += "errno ";
      AppendNumber(&state.identity, err, ';');
      if (err != ENOENT && err != ENOTDIR) state.settled = false;
    } else {
      // "DEV INO SIZE MTIME CTIME;", the times in nanoseconds.
      AppendNumber(&state.identity, static_cast<unsigned long long>(st.st_dev), ' ');
      AppendNumber(&state.identity, static_cast<unsigned long long>(st.st_ino), ' ');
      AppendNumber(&state.identity, static_cast<long long>(st.st_size), ' ');
      AppendNumber(&state.identity, Nanoseconds(st.st_mtim), ' ');
      AppendNumber(&state.identity, Nanoseconds(st.st_ctim), ';');
      state.settled = state.settled && Nanoseconds(st.st_mtim) < settled_before &&
                      Nanoseconds(st.st_ctim) < settled_before;
    }
  }
  return state;
}

std::string EntityTag(const std::string& key, const std::string& state, const std::string& request) {
  // The three parts are length-prefixed, so no two different triples hash
  // the same text; each hash goes over the text part by part.
  uint64_t h[2] = {14695981039346656037ULL, 0x6a09e667f3bcc908ULL};
  for (const std::string* part : {&key, &state, &request}) {
    std::string prefix;
    AppendNumber(&prefix, part->size(), ':');
    for (uint64_t& hash : h) hash = Fnv(Fnv(hash, prefix), *part);
  }
  char tag[40];
  std::snprintf(tag, sizeof tag, "\"%016llx%016llx\"", static_cast<unsigned long long>(h[0]),
                static_cast<unsigned long long>(h[1]));
  return tag;
}

bool NoneMatchNames(const std::string& header, const std::string& tag) {
  if (tag.empty()) return false;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t end = header.find(',', pos);
    if (end == std::string::npos) end = header.size();
    std::string item = TrimSpace(header.substr(pos, end - pos));
    if (item == "*") return true;
    if (item.rfind("W/", 0) == 0) item.erase(0, 2);
    if (item == tag) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace vorn::serve

#include "crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::quor {
namespace {

constexpr size_t kStepCount = static_cast<size_t>(Step::kCount);

// Names in the order of the enum.
const char* StepName(Step step) {
  static const char* const names[kStepCount] = {"create", "write",  "owner",    "mode",  "flush",
                                                "link",   "rename", "dirflush", "unlock", "defer"};
  return names[static_cast<size_t>(step)];
}

struct Kill {
  size_t step;
  long n;
};

// Everything but passages is set while TheHooks builds the object and only read afterwards, so
// those reads need no lock.
struct Hooks {
  bool crash_set = false;
  bool malformed = false;
  bool named_temp = false;
  std::vector<Kill> kills;
  long passages[kStepCount] = {};  // guarded by mu
  std::mutex mu;
};

bool Parse(const std::string& text, std::vector<Kill>* out) {
  size_t pos = 0;
  // An empty item is rejected: "write@2," has size 8, pos becomes 8, and one more round finds an
  // item without '@'.
  do {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t at = item.find('@');
    if (at == std::string::npos) return false;
    const std::string count = item.substr(at + 1);
    // At most nine digits, so atol cannot overflow a long.
    if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos) return false;
    Kill kill{kStepCount, std::atol(count.c_str())};
    const std::string name = item.substr(0, at);
    for (size_t i = 0; i < kStepCount; ++i)
      if (name == StepName(static_cast<Step>(i))) kill.step = i;
    if (kill.step == kStepCount || kill.n < 1) return false;
    out->push_back(kill);
  } while (pos <= text.size());
  return true;
}

Hooks& TheHooks() {
  // Never destroyed: hooks run until the process ends.
  static Hooks* hooks = [] {
    auto* h = new Hooks;
    const char* crash = std::getenv("QUOR_CRASH");
    h->crash_set = crash != nullptr && *crash != '\0';
    if (h->crash_set && !Parse(crash, &h->kills)) {
      std::fprintf(stderr, "quor: QUOR_CRASH=\"%s\" does not parse\n", crash);
      h->malformed = true;
    }
    const char* named = std::getenv("QUOR_NAMED_TEMP");
    h->named_temp = named != nullptr && *named != '\0' && std::strcmp(named, "0") != 0;
    return h;
  }();
  return *hooks;
}

}  // namespace

void CrashPoint(Step step) {
  Hooks& h = TheHooks();
  if (!h.crash_set) return;
  if (h.malformed) std::abort();
  const size_t i = static_cast<size_t>(step);
  long n;
  {
    // Counting under the lock gives each passage its own number, even when threads reach a step
    // together.
    std::lock_guard<std::mutex> guard(h.mu);
    n = ++h.passages[i];
  }
  for (const Kill& k : h.kills)
    if (k.step == i && k.n == n) kill(getpid(), SIGKILL);
}

ssize_t HookedWrite(int fd, const void* data, size_t size) {
  const bool crash_set = TheHooks().crash_set;
  // With crash points on, 10000 bytes go out as 4096, 4096 and 1808 if no write falls short, so
  // the caller must loop on the returned count.
  const ssize_t n = write(fd, data, crash_set && size > 4096 ? 4096 : size);
  if (n > 0) CrashPoint(Step::kWrite);
  return n;
}

bool NamedTemporaryOnly() { return TheHooks().named_temp; }

}  // namespace vorn::quor

// Privileged sections, IsFileExist and SplitString.
#include "frame/common.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/log.h"

namespace {

constexpr char kSource[] = "common";
constexpr int kWarnPriority = LOG_AUTH | LOG_INFO;
constexpr int kErrorPriority = LOG_AUTH | LOG_ERR;

// The effective id that a call changes.
enum class Id { kGroup, kUser };

// The %s of "set%s(...)" in the log lines.
const char* CallName(Id which) { return which == Id::kGroup ? "resgid" : "resuid"; }

// setresgid or setresuid of the effective id alone (real and saved ids
// unchanged); true on success, errno as the call left it otherwise.
bool SetEffective(Id which, unsigned id) {
  if (which == Id::kGroup) return setresgid(-1, static_cast<gid_t>(id), -1) == 0;
  return setresuid(-1, static_cast<uid_t>(id), -1) == 0;
}

void LogRaised(const char* src, int line, Id which) {
  VORN_QEL::LogAt(kWarnPriority, {src, line}, "WARNING: set%s(%d, %d, %d)", CallName(which), -1, 0, -1);
}

// The failure of one step: the failed call with the system's text for the
// errno it left, then the step's own line. errno is EPERM afterwards.
void LogStepFailed(const char* src, int line, Id which, unsigned id, const char* step) {
  char buffer[256];
  const char* text = strerror_r(errno, buffer, sizeof buffer);
  VORN_QEL::LogAt(kErrorPriority, {src, line}, "ERROR: set%s(%d, %d, %d) [%s]", CallName(which), -1,
                  static_cast<int>(id), -1, text);
  errno = EPERM;
  VORN_QEL::LogAt(kErrorPriority, {src, line}, "ERROR: %s", step);
}

// One change of a step: sets the effective id, logs the WARNING line when
// `warn` and the call succeeded, the failure lines when it failed.
bool Change(const char* src, int line, Id which, unsigned id, bool warn, const char* step) {
  if (!SetEffective(which, id)) {
    LogStepFailed(src, line, which, id, step);
    return false;
  }
  if (warn) LogRaised(src, line, which);
  return true;
}

}  // namespace

VORN_QEL::SavedIds ENTERCriticalSection(const char* src, int line) {
  static constexpr char kStep[] = "ENTERCriticalSection";
  const VORN_QEL::SavedIds saved{geteuid(), getegid()};
  if (saved.egid != 0 && !Change(src, line, Id::kGroup, 0, true, kStep)) return saved;
  if (saved.euid != 0 && !Change(src, line, Id::kUser, 0, true, kStep)) return saved;
  errno = 0;
  return saved;
}

void LEAVECriticalSection(const char* src, int line, const VORN_QEL::SavedIds& saved) {
  static constexpr char kStep[] = "LEAVECriticalSection";
  // Read once, at the start: every test below uses these two values.
  const VORN_QEL::SavedIds now{geteuid(), getegid()};
  const bool user_differs = now.euid != saved.euid;
  const bool group_differs = now.egid != saved.egid;
  // Root first: changing the group needs it, and so may the user.
  if (user_differs && !Change(src, line, Id::kUser, 0, true, kStep)) return;
  if (group_differs && !Change(src, line, Id::kGroup, saved.egid, saved.egid == 0, kStep)) return;
  if (user_differs && !Change(src, line, Id::kUser, saved.euid, saved.euid == 0, kStep)) return;
  errno = 0;
}

bool IsFileExist(const char* path) {
  if (path == nullptr) return false;
  VORN_QEL::PrivilegedSection section(kSource);
  struct stat st;
  const bool regular = stat(path, &st) == 0 && S_ISREG(st.st_mode);
  section.Leave();
  return regular;
}

Json::Value SplitString(const std::string& text, char delimiter) {
  Json::Value parts(Json::arrayValue);
  if (text.empty()) return parts;
  std::string::size_type from = 0;
  for (auto at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, from)) {
    parts.append(text.substr(from, at - from));
    from = at + 1;
  }
  parts.append(text.substr(from));
  return parts;
}

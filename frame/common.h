// Privileged sections and the two common helpers.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <string>

#include "frame/export.h"
#include "frame/log.h"

namespace VORN_QEL {

// The effective ids read at the start of a privileged section.
struct SavedIds {
  uid_t euid;
  gid_t egid;
};

}  // namespace VORN_QEL

// A privileged section: ENTERCriticalSection, the caller's file operation,
// LEAVECriticalSection with the ids that ENTER returned. `src` is the
// caller's source file name without extension and `line` the line of the
// step; every log line begins with "SRC:LINE ".
//
// Raises the process's effective group, then user, to root (0) with
// setres[ug]id(-1, 0, -1), logging each raise at LOG_AUTH|LOG_INFO. Never
// fails the caller: on a failed change it logs the call and the system's
// text for its errno, then "ENTERCriticalSection", at LOG_AUTH|LOG_ERR, sets
// errno to EPERM and tries no further change; otherwise errno is 0. The ids
// belong to the whole process: while a section lasts every thread runs
// raised. Takes no lock. A section inside another saves root and puts back
// root; the outer one then puts back the caller's ids.
[[nodiscard]] VORN_QEL::SavedIds ENTERCriticalSection(const char* src, int line);
// Puts back the effective ids `saved` (going through root when the user
// differs), deciding from the effective ids that it reads once, when it
// starts. Logs like ENTER, with "LEAVECriticalSection" on failure; errno is
// 0 afterwards, or EPERM after a logged failure (the caller's errno does not
// survive). After a failure the process may still run raised.
void LEAVECriticalSection(const char* src, int line, const VORN_QEL::SavedIds& saved);

namespace VORN_QEL {

// A privileged section as a scope object: constructing it enters
// (ENTERCriticalSection at the line of the constructing statement), Leave()
// leaves (LEAVECriticalSection at the line of the statement that calls it),
// and the destructor leaves, at the entering line, when Leave() was not
// called, so that no path keeps the process raised:
//   PrivilegedSection section(kSource);
//   ... file operation ...
//   section.Leave();
// `src` must outlive the section. Neither step fails the caller (see above);
// errno is what the last step left. Not copyable or movable. Leaving reads
// the effective ids when it starts, as LEAVECriticalSection does, rather than
// taking those that entering left: another section of the process (a thread
// of the host, say) may have changed them since, and the ids it puts back
// are decided from what the process has.
//
// Code that runs a section for a caller in another source (the registry
// layer for a method) enters at the caller's Site and leaves at its line:
//   PrivilegedSection section(site);
//   ... file operation ...
//   section.Leave(site.line);
class PrivilegedSection {
 public:
  explicit PrivilegedSection(const char* src, int line = __builtin_LINE())
      : src_(src), line_(line), saved_(ENTERCriticalSection(src, line)) {}
  explicit PrivilegedSection(Site site) : PrivilegedSection(site.src, site.line) {}
  ~PrivilegedSection() {
    if (!left_) Leave(line_);
  }
  PrivilegedSection(const PrivilegedSection&) = delete;
  PrivilegedSection& operator=(const PrivilegedSection&) = delete;

  // Leaves the section; no effect when it was left already.
  void Leave(int line = __builtin_LINE()) {
    if (left_) return;
    left_ = true;
    LEAVECriticalSection(src_, line, saved_);
  }

 private:
  const char* src_;
  int line_;
  SavedIds saved_;
  bool left_ = false;
};

}  // namespace VORN_QEL

// True when `path` names a regular file (symbolic links followed), tested
// with root rights inside a privileged section. False for null, unlogged.
QEL_EXPORT bool IsFileExist(const char* path);

// Splits `text` at every `delimiter` into a JSON array of strings, empty
// parts included ("a,,b" -> ["a", "", "b"], "," -> ["", ""]); an empty text
// gives an empty array.
QEL_EXPORT Json::Value SplitString(const std::string& text, char delimiter);

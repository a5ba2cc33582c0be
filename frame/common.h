// Privileged sections and the two common helpers.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <string>

#include "frame/export.h"

// The effective ids read at the start of a privileged section.
struct QelSavedIds {
  uid_t euid;
  gid_t egid;
};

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
[[nodiscard]] QelSavedIds ENTERCriticalSection(const char* src, int line);
// Puts back the effective ids `saved` (going through root when the user
// differs). Logs like ENTER, with "LEAVECriticalSection" on failure; errno is
// 0 afterwards, or EPERM after a logged failure (the caller's errno does not
// survive). After a failure the process may still run raised.
void LEAVECriticalSection(const char* src, int line, const QelSavedIds& saved);

// The two steps with the line of the statement that uses them:
//   const QelSavedIds saved = QEL_ENTER("get");
//   ... file operation ...
//   QEL_LEAVE("get", saved);
#define QEL_ENTER(src) ENTERCriticalSection((src), __LINE__)
#define QEL_LEAVE(src, saved) LEAVECriticalSection((src), __LINE__, (saved))

// True when `path` names a regular file (symbolic links followed), tested
// with root rights inside a privileged section. False for null, unlogged.
QEL_EXPORT bool IsFileExist(const char* path);

// Splits `text` at every `delimiter` into a JSON array of strings, empty
// parts included ("a,,b" -> ["a", "", "b"], "," -> ["", ""]); an empty text
// gives an empty array.
QEL_EXPORT Json::Value SplitString(const std::string& text, char delimiter);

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

// Raises the process's effective group, then user, to root (0), logging each
// change as "SRC:LINE ..." to the system log. Never fails the caller: on a
// failed change it logs, sets errno to EPERM and returns; otherwise errno is
// 0. The ids belong to the whole process: while a section lasts every thread
// runs raised. Takes no lock.
QelSavedIds ENTERCriticalSection(const char* src, int line);
// Puts back the effective ids saved by ENTERCriticalSection. errno is 0
// afterwards, or EPERM after a logged failure.
void LEAVECriticalSection(const char* src, int line, const QelSavedIds& saved);

// True when `path` names a regular file (symbolic links followed), tested
// with root rights inside a privileged section. False for null, unlogged.
QEL_EXPORT bool IsFileExist(const char* path);

// Splits `text` at every `delimiter` into a JSON array of strings; an empty
// text gives an empty array.
QEL_EXPORT Json::Value SplitString(const std::string& text, char delimiter);

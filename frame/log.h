// The module's one form of log line: "SRC:LINE TEXT" through syslog, SRC
// being a source name ("common", "delete", "get", "list") and LINE a line of
// that source that performs the step: the statement that logs, or the call
// that had the registry layer do the step (which gets the call's Site).
#pragma once

namespace VORN_QEL {

// Where a log line comes from: a source name and a line of that source.
struct Site {
  const char* src;
  int line;
};

// The site of the statement that calls At(src): the default argument takes
// the caller's line.
inline Site At(const char* src, int line = __builtin_LINE()) { return {src, line}; }

// syslog(priority, "SRC:LINE " + format, ...). Keeps errno as it was.
void LogAt(int priority, Site site, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A plain failure message, at LOG_ERR.
void LogError(Site site, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace VORN_QEL

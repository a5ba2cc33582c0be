// The server's own log: its access lines, its notices, warnings and errors.
//
// By default they go to the system log like everything else the process
// writes there. With a log file (serve --log-file) they go to that file,
// one write per line, so that no limit of the system log on the volume of
// the modules' lines can cost one of them; the notices, warnings and errors
// go to the system log as well. Safe from any thread.
#pragma once

#include <string>

#include <vorn/unique_fd.h>

namespace vorn::serve {

// From now on the server's lines go to `fd` (opened for appending). A later
// call replaces the file (after a rotation) without a moment in which a
// line has nowhere to go.
void UseLogFile(vorn::UniqueFd fd);

// Whether the lines go to a file.
bool LogsToFile();

// One access line (LOG_INFO): to the file when there is one, otherwise to
// the system log.
void LogAccess(const std::string& text);

// One notice, warning or error of the server (a syslog priority): to the
// file when there is one, and to the system log.
void LogEvent(int priority, const std::string& text);

}  // namespace vorn::serve

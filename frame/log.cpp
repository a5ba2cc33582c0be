// The module's log lines.
#include "frame/log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace VORN_QEL {
namespace {

// The first vsnprintf only measures and uses up args, so the second pass, which fills the buffer,
// needs the copy.
void Write(int priority, Site site, const char* format, va_list args) {
  const int saved_errno = errno;
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  // If formatting fails, the text stays empty and the line carries just its site.
  std::vector<char> text(size < 0 ? 1 : static_cast<size_t>(size) + 1, '\0');
  if (size >= 0) std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  syslog(priority, "%s:%d %s", site.src, site.line, text.data());
  // LogStepFailed sets errno to EPERM before its last log call and relies on this restore.
  errno = saved_errno;
}

}  // namespace

void LogAt(int priority, Site site, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(priority, site, format, args);
  va_end(args);
}

void LogError(Site site, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(LOG_ERR, site, format, args);
  va_end(args);
}

}  // namespace VORN_QEL

// syslog() of the host program: in a worker with a module log
// (module_log.h) a line goes to the front end's sink; everywhere else, and
// whenever the sink is gone, to the C library's syslog as before. The
// program exports these names (syslog_hook.list), so the modules it loads,
// and the libraries they bring, log through them.
#include <dlfcn.h>
#include <syslog.h>

#include <cstdarg>

#include "logs/module_log.h"

namespace {

using VSyslog = void (*)(int, const char*, va_list);

void Log(int priority, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const bool sent = vorn::serve::SendModuleLine(priority, format, copy);
  va_end(copy);
  if (sent) return;
  static const auto system_log = reinterpret_cast<VSyslog>(dlsym(RTLD_NEXT, "vsyslog"));
  if (system_log != nullptr) system_log(priority, format, args);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(priority, format, args);
  va_end(args);
}
__attribute__((visibility("default"))) void vsyslog(int priority, const char* format, va_list args) {
  Log(priority, format, args);
}
__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(priority, format, args);
  va_end(args);
}
__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char* format, va_list args) {
  Log(priority, format, args);
}
}

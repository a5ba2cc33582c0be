// The service status, read from the status section file with the core
// library's section-file code linked in (not through libquor's exported
// calls, so that libquor's fault counters see only its own callers).
#include "qel/qel_svr.h"

#include <vorn_paths.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "file_io.h"
#include "section_file.h"

namespace {

constexpr char kSection[] = "Status";
constexpr char kIdKey[] = "ClientID";
constexpr char kNameKey[] = "ClientName";

// True when QEL_SVR_FAIL (a comma-separated list) names `operation`.
bool FaultRequested(std::string_view operation) {
  const char* faults = std::getenv("QEL_SVR_FAIL");
  std::string_view list = faults == nullptr ? "" : faults;
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == operation) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

int Fail(int err) {
  errno = err;
  return -1;
}

// A copy of the key's value in `pairs`, null when missing; false when
// memory runs out.
bool CopyValue(const std::vector<vorn::quor::Pair>& pairs, const char* key, char** out) {
  *out = nullptr;
  for (const vorn::quor::Pair& p : pairs) {
    if (p.key != key) continue;
    *out = strdup(p.value.c_str());
    return *out != nullptr;
  }
  return true;
}

int GetStatus(QEL_SVR_STATUS* status) {
  if (status == nullptr) return Fail(EINVAL);
  if (FaultRequested("get_status")) return Fail(EIO);
  vorn::quor::SectionFile file;
  std::vector<vorn::quor::Pair> pairs;
  int e = vorn::quor::Load(VORN_STATUS_PATH, &file);
  if (e != 0 && e != ENOENT) return Fail(e);
  if (e == 0) {
    long i = file.Find(kSection);
    if (i >= 0) pairs = file.Pairs(static_cast<size_t>(i));
  }
  char* id = nullptr;
  char* name = nullptr;
  if (!CopyValue(pairs, kIdKey, &id) || !CopyValue(pairs, kNameKey, &name)) {
    std::free(id);
    return Fail(ENOMEM);
  }
  status->status = e == 0 ? 1 : 0;
  status->szClientID = id;
  status->szClientName = name;
  return 0;
}

}  // namespace

extern "C" {

int qel_svr_get_status(QEL_SVR_STATUS* status) {
  try {
    return GetStatus(status);
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  } catch (...) {
    return Fail(EIO);
  }
}

int qel_svr_put_status(QEL_SVR_STATUS* status) {
  if (status == nullptr) return Fail(EINVAL);
  std::free(status->szClientID);
  std::free(status->szClientName);
  status->status = 0;
  status->szClientID = nullptr;
  status->szClientName = nullptr;
  return 0;
}

}  // extern "C"

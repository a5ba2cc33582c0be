// The method "list" and its record reader.
#include "methods/list.h"

#include <qel/qel_svr.h>
#include <syslog.h>

#include <string>

#include "frame/common.h"
#include "frame/errors.h"
#include "frame/handlers.h"
#include "frame/params.h"
#include "methods/scan.h"
#include "registry/registry.h"
#include "shaping/json_sorter.h"

namespace VORN_QEL {

namespace {

constexpr char kSource[] = "list";
constexpr int kNoLimit = -1;

// The service status record of one call: zeroed at the start, handed to
// qel_svr_put_status exactly once, when the owner goes out of scope.
class ServiceStatus {
 public:
  ServiceStatus() = default;
  ~ServiceStatus() { qel_svr_put_status(&status_); }
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // qel_svr_get_status inside a privileged section; on success enters the
  // status's client (null texts read as "") in `names`. 0, or 700 (logged).
  int Read(std::map<std::string, std::string>& names) {
    const QelSavedIds saved = QEL_ENTER(kSource);
    const int rc = qel_svr_get_status(&status_);
    QEL_LEAVE(kSource, saved);
    if (rc < 0) {
      syslog(LOG_ERR, "%s:%d get server status fail.", kSource, __LINE__);
      return kErrStatus;
    }
    names[Text(status_.szClientID)] = Text(status_.szClientName);
    return kOk;
  }

 private:
  static std::string Text(const char* text) { return text == nullptr ? std::string() : text; }

  QEL_SVR_STATUS status_{};
};

}  // namespace

int ListPairedClients(std::vector<Json::Value>& records, const AttrWriter& writer) {
  // Declared before the scan, so that it is put after the scan's buffers are
  // released, outside any privileged section, on every path.
  ServiceStatus status;
  RegistryScan scan(kSource);
  ClientTables tables;
  if (const int code = scan.Enumerate(); code != kOk) return code;
  if (const int code = status.Read(tables.names); code != kOk) return code;
  if (const int code = scan.ReadSections(tables); code != kOk) return code;

  std::vector<Json::Value> found;
  for (const auto& [id, name] : tables.names) {
    const std::string* shares = SharesOf(tables, id);
    if (shares != nullptr) found.push_back(ClientRecord(id, name, *shares, writer));
  }
  records.swap(found);
  return kOk;
}

}  // namespace VORN_QEL

void ListPairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  std::vector<Json::Value> records;
  std::string sort_by;
  int offset = 0;
  int limit = VORN_QEL::kNoLimit;
  bool decreasing = false;
  VORN_QEL::AttrWriter writer;
  Json::Value result;
  VORN_QEL::JsonCompare compare;
  const VORN_QEL::JsonSorter sorter(compare);
  if (VORN_QEL::MissingObject(request, response)) return;

  // Only the exact text "desc" sorts decreasing. A value that is no text
  // (JsonCpp's asString would throw for an array or object) sorts
  // increasing, as every other text does.
  const Json::Value direction = request->GetParam("sort_direction", Json::Value("asc"));
  decreasing = direction.isString() && direction.asString() == "desc";
  // A missing or mistyped value keeps the initial one.
  (void)VORN_QEL::GetParam(sort_by, request->GetParam("sort_by", Json::Value()));
  (void)VORN_QEL::GetParam(offset, request->GetParam("offset", Json::Value()));
  (void)VORN_QEL::GetParam(limit, request->GetParam("limit", Json::Value()));

  if (IsFileExist(VORN_QEL::registry::kPath)) {
    writer.init(request->GetParam("additional", Json::Value()));
    if (const int code = VORN_QEL::ListPairedClients(records, writer); code != 0) {
      response->SetError(code, Json::Value());
      return;
    }
  }

  // The paging arguments are tested only here, after the reader ran.
  compare.SetSortBy(sort_by);
  compare.SetSortDecreasing(decreasing);
  if (sorter.SortAndFilterJsonByKey(result, "clients", records, offset, limit) != 0) {
    response->SetError(VORN_QEL::kErrPaging, Json::Value());
    return;
  }
  response->SetSuccess(result);
}

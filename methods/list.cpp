// The method "list" and its record reader.
#include "methods/list.h"

#include <qel/qel_svr.h>

#include <string>
#include <utility>

#include "frame/common.h"
#include "frame/errors.h"
#include "frame/handlers.h"
#include "frame/log.h"
#include "frame/params.h"
#include "methods/record.h"
#include "registry/pairing.h"
#include "registry/registry.h"
#include "registry/scan.h"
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

  // qel_svr_get_status inside a privileged section; on success adds the
  // status's client to `tables`. 0, or 700 (logged).
  ErrorCode Read(registry::ClientTables& tables) {
    PrivilegedSection section(kSource);
    const int rc = qel_svr_get_status(&status_);
    section.Leave();
    if (rc < 0) {
      LogError(At(kSource), "get server status fail.");
      return kErrStatus;
    }
    registry::AddStatusClient(tables, status_.szClientID, status_.szClientName);
    return kOk;
  }

 private:
  QEL_SVR_STATUS status_{};
};

}  // namespace

ErrorCode ListPairedClients(std::vector<Json::Value>& records, const AttrWriter& writer) {
  std::vector<registry::PairedClient> clients;
  if (const ErrorCode code = ListNamedClients(clients); code != kOk) return code;
  std::vector<Json::Value> found;
  for (const registry::PairedClient& client : clients) found.push_back(ClientRecord(client, writer));
  records.swap(found);
  return kOk;
}

ErrorCode ListNamedClients(std::vector<registry::PairedClient>& clients) {
  // Declared before the scan, so that it is put after the scan's buffers are
  // released, outside any privileged section, on every path.
  ServiceStatus status;
  const registry::RegistryAccess access;
  registry::SectionScan scan(access);
  registry::ClientTables tables;
  if (const ErrorCode code = scan.Enumerate(At(kSource)); code != kOk) return code;
  if (const ErrorCode code = status.Read(tables); code != kOk) return code;
  if (const ErrorCode code = scan.ReadPairings(tables, At(kSource)); code != kOk) return code;
  // The section names are no longer needed: their buffers go before the
  // clients are made (in the same order as at the scan's end).
  scan.Release();
  clients = registry::NamedClients(std::move(tables));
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

  // What the sort compares: the sort reads one member of each record, so the
  // whole records are made first only for a sort by "additional"; otherwise
  // the sort gets that member's value alone, and the page's records are made
  // whole.
  const bool whole = sort_by == "additional";
  std::vector<VORN_QEL::registry::PairedClient> clients;
  if (IsFileExist(VORN_QEL::registry::kPath)) {
    writer.init(request->GetParam("additional", Json::Value()));
    if (whole) {
      if (VORN_QEL::IsFail(*response, VORN_QEL::ListPairedClients(records, writer))) return;
    } else {
      if (VORN_QEL::IsFail(*response, VORN_QEL::ListNamedClients(clients))) return;
      records.reserve(clients.size());
      for (const auto& client : clients) records.push_back(VORN_QEL::SortValue(client, sort_by));
    }
  }
  // The page is made after the sort, each record once: a record is moved
  // into it, and a client and its sort value are freed once its record is
  // made (the client moved out, so that its strings go, not only their
  // texts), so that the clients and the whole answer are never held at the
  // same time.
  auto page_record = [&](size_t i) {
    if (whole) return std::move(records[i]);
    const VORN_QEL::registry::PairedClient client(std::move(clients[i]));
    records[i] = Json::Value();
    return VORN_QEL::ClientRecord(client, writer);
  };

  // The paging arguments are tested only here, after the reader ran.
  compare.SetSortBy(sort_by);
  compare.SetSortDecreasing(decreasing);
  const int paged = whole ? sorter.SortAndFilterJsonByKey(result, "clients", records, offset, limit, page_record)
                          : sorter.SortAndFilterJsonByMemberValues(result, "clients", records, offset, limit,
                                                                   page_record);
  if (paged != 0) {
    (void)VORN_QEL::IsFail(*response, VORN_QEL::kErrPaging);
    return;
  }
  // Moved, not copied, where the framework takes a value it may keep (with
  // only the copying setter this still copies): the result is not used after.
  response->SetSuccess(std::move(result));
}

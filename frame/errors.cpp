// Error reports and answering a failed code.
#include "frame/errors.h"

namespace VORN_QEL {
namespace {

// One row pairs a code with the section and key strings that GenErr copies into its report.
struct MessageRow {
  int code;
  const char* sec;
  const char* key;
};

// The web interface's message for each code that has one of its own.
constexpr MessageRow kMessages[] = {
    {2, "qel", "qel_warn_incompatible_protocol"},
    {42, "common", "commfail"},
    {43, "qel", "err_netbkp_not_enable"},
    {44, "qel", "err_connection_testing_fail"},
    {50, "netbackup", "err_ip_denied"},
    {207, "qel", "err_reset_serviceconf"},
    {210, "qel", "err_qel_not_enable"},
    {211, "qel", "err_not_admgrp"},
    {214, "qel", "err_share_already_paired"},
    {215, "qel", "err_exceed_max_client_num"},
    {216, "qel", "qel_note_encrypt_share_not_support"},
    {255, "netbackup", "netbkp_e_ssh_disconnected"},
};
// Its code is never compared: MessageFor falls back to this row for every code absent from
// kMessages, 0 included.
constexpr MessageRow kDefaultMessage = {0, "qel", "err_connection_testing_fail"};

const MessageRow& MessageFor(int code) {
  for (const MessageRow& row : kMessages)
    if (row.code == code) return row;
  return kDefaultMessage;
}

}  // namespace

Json::Value GenErr(int code, int line) {
  const MessageRow& row = MessageFor(code);
  Json::Value report(Json::objectValue);
  report["line"] = line;
  report["sec"] = row.sec;
  report["key"] = row.key;
  return report;
}

bool IsFail(VORN::APIResponse& response, int code) {
  if (code == kOk) return false;
  response.SetError(code, Json::Value());
  return true;
}

// On true the caller must return without touching either pointer, since one of them is null. With
// a null response nothing can be answered, so only the result tells.
bool MissingObject(const VORN::APIRequest* request, VORN::APIResponse* response) {
  if (request != nullptr && response != nullptr) return false;
  if (response != nullptr) (void)IsFail(*response, kErrNoObject);
  return true;
}

}  // namespace VORN_QEL

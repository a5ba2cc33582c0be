// Error codes and error reports.
#pragma once

#include <json/json.h>
#include <vorn/webapi.h>

#include "frame/export.h"

namespace VORN_QEL {

// Codes of the module (0 is success), each with one owner, named after the
// code: the folder whose code answers it. The host framework's own codes
// (100, 102 to 106) are in <vorn/webapi.h>. Every function that answers one
// of these codes returns this type, and a result of this type must be
// looked at.
enum [[nodiscard]] ErrorCode : int {
  kOk = 0,
  kErrNoObject = 101,     // frame: the request or response object is missing
  kErrParamNull = 114,    // frame: a typed reader met a null (absent) value
  kErrParamType = 401,    // frame: a typed reader met a value of the wrong JSON type
  kErrPaging = 402,       // methods: the paging arguments of "list" are out of range
  kErrAlloc = 403,        // registry: a core-library buffer cannot be allocated
  kErrStatus = 700,       // methods: the service status call of "list" failed
  kErrSemOpen = 704,      // registry: the registry lock cannot be opened or taken
  kErrEnum = 705,         // registry: the registry's sections cannot be enumerated
  kErrWrite = 708,        // registry: a section cannot be added or rewritten
  kErrRead = 709,         // registry: a registry section cannot be read
  kErrLayoutKey = 711,    // registry: "clientID" or "serverName" missing from a layout buffer
  kErrSetValue = 712,     // registry: "ServerName" cannot be stored in a buffer
};

// A new error report {"line", "sec", "key"} for `code`, reported at `line`.
QEL_EXPORT Json::Value GenErr(int code, int line);

// false for code 0 (the response is untouched); otherwise answers
// SetError(code, null) on the response and returns true. The one way in
// which a handler answers a failure.
QEL_EXPORT bool IsFail(VORN::APIResponse& response, int code);

// The start of every handler: true, after answering error 101 on the
// response when there is one, when the request or the response is missing.
// Internal to the module.
[[nodiscard]] bool MissingObject(const VORN::APIRequest* request, VORN::APIResponse* response);

}  // namespace VORN_QEL

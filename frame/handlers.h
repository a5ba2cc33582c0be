// The module's entry point and method handlers.
#pragma once

#include <vorn/webapi.h>

#include "frame/export.h"

// The constant method table: "VORN.QEL.Server.Pair" version 1, methods
// "list", "get" and "delete", ended by an all-zero entry.
extern "C" QEL_EXPORT const VORN::APIEntry gTable[4];

// Returns &gTable[0]; no other effect.
extern "C" QEL_EXPORT const VORN::APIEntry* GetAPITable(void);

// Handlers. Each answers exactly once on the response (when there is one);
// a null request or response answers error 101.
QEL_EXPORT void ListPairV1(VORN::APIRequest* request, VORN::APIResponse* response);
QEL_EXPORT void GetPairV1(VORN::APIRequest* request, VORN::APIResponse* response);
QEL_EXPORT void DeletePairV1(VORN::APIRequest* request, VORN::APIResponse* response);

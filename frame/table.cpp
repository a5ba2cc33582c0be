// The method table that the host framework loads.
#include "frame/handlers.h"

namespace {
constexpr char kApiName[] = "VORN.QEL.Server.Pair";
}  // namespace

extern "C" const VORN::APIEntry gTable[4] = {
    {kApiName, 1, "list", ListPairV1},
    {kApiName, 1, "get", GetPairV1},
    {kApiName, 1, "delete", DeletePairV1},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const VORN::APIEntry* GetAPITable(void) { return &gTable[0]; }

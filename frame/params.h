// Typed readers of request parameters. Every form answers 0 on success, 114
// for a null value and 401 for a value of the wrong JSON type, and leaves
// `out` exactly as it was on 114 and 401.
#pragma once

#include <json/json.h>

#include <list>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "frame/export.h"

namespace VORN_QEL {

QEL_EXPORT ErrorCode GetParam(std::string& out, const Json::Value& value);
QEL_EXPORT ErrorCode GetParam(int& out, const Json::Value& value);
QEL_EXPORT ErrorCode GetParam(bool& out, const Json::Value& value);
QEL_EXPORT ErrorCode GetParam(double& out, const Json::Value& value);
// An array gives its string elements in order (others skipped); a string
// gives itself, whole, as the only element.
QEL_EXPORT ErrorCode GetParam(std::list<std::string>& out, const Json::Value& value);
QEL_EXPORT ErrorCode GetParam(std::vector<std::string>& out, const Json::Value& value);

}  // namespace VORN_QEL

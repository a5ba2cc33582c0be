// Typed readers of request parameters.
#include "frame/params.h"

#include "frame/errors.h"

namespace VORN_QEL {
namespace {

// A scalar form: `accepts` is the JsonCpp type test, `convert` the matching
// conversion.
template <typename T>
ErrorCode ReadScalar(T& out, const Json::Value& value, bool (Json::Value::*accepts)() const,
               T (Json::Value::*convert)() const) {
  if (value.isNull()) return kErrParamNull;
  if (!(value.*accepts)()) return kErrParamType;
  out = (value.*convert)();
  return kOk;
}

// A string-list form: the string elements of an array in order, others
// skipped; a single string is the only element, whole.
template <typename Container>
ErrorCode ReadStrings(Container& out, const Json::Value& value) {
  if (value.isNull()) return kErrParamNull;
  if (!value.isArray() && !value.isString()) return kErrParamType;
  out.clear();
  if (value.isString()) {
    out.push_back(value.asString());
    return kOk;
  }
  for (const Json::Value& element : value)
    if (element.isString()) out.push_back(element.asString());
  return kOk;
}

}  // namespace

ErrorCode GetParam(std::string& out, const Json::Value& value) {
  return ReadScalar<std::string>(out, value, &Json::Value::isString, &Json::Value::asString);
}
ErrorCode GetParam(int& out, const Json::Value& value) {
  return ReadScalar<int>(out, value, &Json::Value::isInt, &Json::Value::asInt);
}
ErrorCode GetParam(bool& out, const Json::Value& value) {
  return ReadScalar<bool>(out, value, &Json::Value::isBool, &Json::Value::asBool);
}
ErrorCode GetParam(double& out, const Json::Value& value) {
  return ReadScalar<double>(out, value, &Json::Value::isDouble, &Json::Value::asDouble);
}
ErrorCode GetParam(std::list<std::string>& out, const Json::Value& value) { return ReadStrings(out, value); }
ErrorCode GetParam(std::vector<std::string>& out, const Json::Value& value) { return ReadStrings(out, value); }

}  // namespace VORN_QEL

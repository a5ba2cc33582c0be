/*
 * Keeps the installed policies in one ordered map keyed by API and method, and hands out a shared
 * default policy for a pair that was never added. The map's order also gives the order of the
 * listed names.
 */
#include "api/api_policy.h"

#include <set>

namespace vorn::serve {

const MethodPolicy& ApiPolicies::Strict() {
  static const MethodPolicy strict;
  return strict;
}

bool ApiPolicies::Add(const std::string& api, const std::string& method, MethodPolicy policy) {
  return policies_.emplace(std::make_pair(api, method), std::move(policy)).second;
}

const MethodPolicy& ApiPolicies::Of(const std::string& api, const std::string& method) const {
  const auto it = policies_.find(std::make_pair(api, method));
  // The reference points into a map node or at the static default, so later additions do not
  // invalidate it.
  return it == policies_.end() ? Strict() : it->second;
}

std::vector<std::pair<std::string, std::string>> ApiPolicies::Names() const {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& [name, policy] : policies_) names.push_back(name);
  return names;
}

std::string ApiPolicies::MethodsText(const std::function<bool(const MethodPolicy&)>& pick, const char* last) const {
  std::set<std::string> methods;
  for (const auto& [name, policy] : policies_) {
    if (pick(policy)) methods.insert(name.second);
  }
  std::string text;
  size_t left = methods.size();
  for (const std::string& method : methods) {
    --left;
    // `left` counts the names still to come: for a, b and c it is 2, 1, 0, so a comma follows a,
    // `last` follows b and nothing follows c.
    text += "\"" + method + "\"" + (left > 1 ? ", " : left == 1 ? " " + std::string(last) + " " : "");
  }
  return text;
}

bool ParseMethodName(const std::string& text, std::string* api, std::string* method) {
  const size_t colon = text.rfind(':');
  // "A:B:c" gives API "A:B" and method "c"; on failure both outputs stay untouched.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *api = text.substr(0, colon);
  *method = text.substr(colon + 1);
  return true;
}

MethodPolicy DeclaredRead() {
  MethodPolicy read;
  read.reads = true;
  read.rerun = true;
  return read;
}

}  // namespace vorn::serve

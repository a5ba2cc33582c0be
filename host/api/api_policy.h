// What vorn-webapi serve knows of each method of each API it serves: one
// policy per (API, method), looked up in one table. The front end, the API
// route and the audit journal ask the table; none of them knows an API or a
// method by its name. An API's own file installs its methods' policies
// (pairing_api.h); `--read-method` declares the reads of other modules.
//
// A method that the table does not know gets the strict policy: it may
// change state (audited, refused to the read-only credential), runs from
// the page only as a POST, is never run again and answers no tag.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorn::serve {

struct MethodPolicy {
  // It changes nothing: the read-only credential may call it, the session
  // cookie may call it with a GET, and the audit journal does not record
  // it. Otherwise it may change state: the journal records it, the
  // read-only credential is refused it (403) and the session cookie may
  // call it only with a POST (403), so that a link cannot run it; its
  // worker is not killed at the request's deadline.
  bool reads = false;
  // Run once more, on another worker, when its worker ended before it
  // answered. For reads only: a call that may change state is never run again.
  bool rerun = false;
  // Its answer depends only on its request and on these files: a
  // successful answer carries an ETag made from their state (conditional.h),
  // and a GET whose If-None-Match names it is answered 304 without a
  // worker. Empty: no tag.
  std::vector<std::string> tag_files;
  // How its effect is read back for its audit line (a method that may
  // change state). `before`, as its call is handed to a worker, given the
  // journal's entry: the members (an object; null for none) that its
  // read-back needs of the state before the call; both lines of the call
  // hold those that are not empty. `after`, once a call that a worker ran
  // ended, given the same members: adds what the state shows now to the
  // ended `entry`. Each may be empty; both run in the front end, with its
  // rights, on the thread that answers the call.
  std::function<Json::Value(const Json::Value& entry)> before;
  std::function<void(const Json::Value& before, Json::Value* entry)> after;
};

// Filled in before the server starts; read-only (and so thread-safe) after.
class ApiPolicies {
 public:
  // The policy of a method that no API installed.
  static const MethodPolicy& Strict();

  // Installs `policy` for `method` of `api`; false (and nothing changed)
  // when that method has one already.
  bool Add(const std::string& api, const std::string& method, MethodPolicy policy);

  // The policy of `method` of `api`: the installed one, or Strict().
  const MethodPolicy& Of(const std::string& api, const std::string& method) const;

  // Every (API, method) installed, in name order.
  std::vector<std::pair<std::string, std::string>> Names() const;

  // The distinct names of the installed methods whose policy `pick` takes,
  // quoted and joined for a help text: "\"a\"", "\"a\" and \"b\"",
  // "\"a\", \"b\" and \"c\"" (`last` in place of "and").
  std::string MethodsText(const std::function<bool(const MethodPolicy&)>& pick, const char* last = "and") const;

 private:
  std::map<std::pair<std::string, std::string>, MethodPolicy> policies_;
};

// Reads `text` as "API:METHOD" (the last colon parts them; neither may be
// empty); false when it is not.
bool ParseMethodName(const std::string& text, std::string* api, std::string* method);

// The policy of a method that --read-method declares: a read, run once more
// after a dead worker, without a tag.
MethodPolicy DeclaredRead();

}  // namespace vorn::serve

// A module for the framework's tests: API "Test.Echo" with one handler per
// way a handler can behave (answer, fail, throw, stay silent, answer twice)
// and two that report the process's identity and write to the system log.
#include <grp.h>
#include <syslog.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <vorn/webapi.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using VORN::APIRequest;
using VORN::APIResponse;

void Echo(APIRequest* request, APIResponse* response) {
  Json::Value params(Json::objectValue);
  for (const auto& [name, value] : request->Params()) params[name] = value;
  response->SetSuccess(params);
}

void Fail(APIRequest* request, APIResponse* response) {
  response->SetError(request->GetParam("code", 401).asInt(), Json::Value());
}

void ThrowStd(APIRequest*, APIResponse*) { throw std::runtime_error("handler failure"); }

void ThrowInt(APIRequest*, APIResponse*) { throw 7; }

void AnswerThenThrow(APIRequest*, APIResponse* response) {
  response->SetSuccess("half done");
  throw std::runtime_error("after the answer");
}

void Silent(APIRequest*, APIResponse*) {}

void Twice(APIRequest*, APIResponse* response) {
  response->SetSuccess("first");
  response->SetError(5, Json::Value());
}

Json::Value Triple(unsigned r, unsigned e, unsigned s) {
  Json::Value v(Json::arrayValue);
  v.append(r);
  v.append(e);
  v.append(s);
  return v;
}

// {"uid": [real, effective, saved], "gid": [...], "groups": [...],
//  "raised": whether the effective ids could go to root and back}
void Ids(APIRequest*, APIResponse* response) {
  Json::Value data(Json::objectValue);
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  data["uid"] = Triple(ru, eu, su);
  data["gid"] = Triple(rg, eg, sg);
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  data["groups"] = Json::Value(Json::arrayValue);
  for (gid_t g : groups) data["groups"].append(g);
  // Back down in the reverse order: the group while the user is still root.
  bool raised = setresgid(-1, 0, -1) == 0 && setresuid(-1, 0, -1) == 0 && geteuid() == 0 &&
                setresgid(-1, eg, -1) == 0 && setresuid(-1, eu, -1) == 0 && geteuid() == eu &&
                getegid() == eg;
  data["raised"] = raised;
  response->SetSuccess(data);
}

// Logs "test module: TEXT" at "priority" (facility | level, LOG_ERR when not
// given), "count" times (once when not given), numbered from 1 when more,
// after "wait_ms" milliseconds; then, with "then": "kill", the process ends
// by SIGKILL, with "exit", by exit(0).
void Log(APIRequest* request, APIResponse* response) {
  usleep(static_cast<useconds_t>(request->GetParam("wait_ms", 0).asInt()) * 1000);
  const int priority = request->GetParam("priority", LOG_ERR).asInt();
  const int count = request->GetParam("count", 1).asInt();
  const std::string text = request->GetParam("text", "").asString();
  for (int i = 1; i <= count; ++i) {
    if (count == 1) {
      syslog(priority, "test module: %s", text.c_str());
    } else {
      syslog(priority, "test module: %s %d", text.c_str(), i);
    }
  }
  const std::string then = request->GetParam("then", "").asString();
  if (then == "kill") raise(SIGKILL);
  if (then == "exit") exit(0);
  response->SetSuccess(Json::Value());
}

void EchoV2(APIRequest*, APIResponse* response) { response->SetSuccess("v2"); }

void NeverListed(APIRequest*, APIResponse* response) { response->SetSuccess("past the end"); }

const VORN::APIEntry kTable[] = {
    {"Test.Echo", 1, "echo", Echo},
    {"Test.Echo", 1, "fail", Fail},
    {"Test.Echo", 1, "throw_std", ThrowStd},
    {"Test.Echo", 1, "throw_int", ThrowInt},
    {"Test.Echo", 1, "answer_then_throw", AnswerThenThrow},
    {"Test.Echo", 1, "silent", Silent},
    {"Test.Echo", 1, "twice", Twice},
    {"Test.Echo", 1, "ids", Ids},
    {"Test.Echo", 1, "log", Log},
    {"Test.Echo", 2, "echo", EchoV2},
    {nullptr, 0, nullptr, nullptr},
    // Past the end of the table: a loader must never see it.
    {"Test.Echo", 3, "never", NeverListed},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VORN::APIEntry* GetAPITable() { return kTable; }

// The API's description that vorn-webapi serve publishes, held against real
// answers of every method and every error.
#include "tool_api_support.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

constexpr char kOutcome[] = "/webapi/outcome";

// Real answers of every method and every error, checked against the
// description that the server serves (tests/host/openapi_check.py, with a
// JSON Schema validator).
class DescribedAnswers {
 public:
  // With `status`, the answer must have it (the row tests what it names).
  void Add(const std::string& name, const std::string& path, const std::string& verb, const Answer& a,
           const std::string& schema = "", int status = 0) {
    if (status != 0) {
      EXPECT_EQ(a.status, status) << name;
    }
    Json::Value entry;
    entry["name"] = name;
    entry["path"] = path;
    entry["verb"] = verb;
    entry["status"] = a.status;
    const std::string type = HeaderOf(a, "Content-Type");
    entry["type"] = type.substr(0, type.find(';'));
    if (type == "application/json") entry["body"] = vorn::test::ParseJson(a.text);
    if (!schema.empty()) entry["schema"] = schema;
    answers_.append(entry);
  }
  void AddApi(const std::string& name, bool post, const Answer& a, const std::string& schema = "", int status = 0) {
    Add(name, kEntry, post ? "post" : "get", a, schema, status);
  }
  // Runs the check on `description`; its output.
  vorn::test::RunResult Check(const std::string& description) const {
    const std::string dir = vorn::test::MakeTempDir();
    vorn::test::WriteFile(dir + "/openapi.json", description);
    Json::StreamWriterBuilder writer;
    vorn::test::WriteFile(dir + "/answers.json", Json::writeString(writer, answers_));
    return vorn::test::Run({"/usr/bin/python3", std::string(QEL_SOURCE_DIR) + "/tests/host/openapi_check.py",
                         dir + "/openapi.json", dir + "/answers.json", std::string(QEL_SOURCE_DIR) + "/web/errors.json"});
  }

 private:
  Json::Value answers_{Json::arrayValue};
};

TEST(OpenApi, DescribesEveryAnswerOfEveryMethodAndError) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=c2\nClientName=beta\n");
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  const httplib::Headers read_only = {{"Authorization", "Bearer monitor-token-0123456789"}};
  auto server = StartServer({"--workers", "1", "--timeout", "2", "--read-only-token-file", dir + "/read-only",
                             "--audit-log", dir + "/audit.log"});
  ASSERT_TRUE(server->running());
  const httplib::Headers bearer = server->Bearer();

  // Served without a credential, as the file is.
  Answer description = Take(server->Client().Get("/webapi/openapi.json"));
  ASSERT_EQ(description.status, 200);
  EXPECT_EQ(description.text, vorn::test::ReadFile(std::string(QEL_SOURCE_DIR) + "/web/openapi.json"));

  DescribedAnswers answers;
  const struct Row {
    const char* name;
    httplib::Params fields;
    const char* schema;
  } rows[] = {
      {"list", Fields(kApi, "list", {{"additional", R"(["sync_shares"])"}, {"sort_by", "name"}}), "ListAnswer"},
      {"list, a page", Fields(kApi, "list", {{"offset", "1"}, {"limit", "1"}}), "ListAnswer"},
      {"list, the count", Fields(kApi, "list", {{"limit", "0"}}), "ListAnswer"},
      {"get", Fields(kApi, "get", {{"id", R"(["c2","c9","c1"])"}, {"additional", R"(["sync_shares"])"}}), "GetAnswer"},
      {"get, no id", Fields(kApi, "get"), "GetAnswer"},
      {"list, 402", Fields(kApi, "list", {{"offset", "-1"}}), "Error"},
      {"delete, 114", Fields(kApi, "delete", {{"id", "c9"}}), "Error"},
      {"delete, 401", Fields(kApi, "delete", {{"id", "5"}, {"id_type", "client"}}), "Error"},
      {"102", Fields("No.Such.API", "list"), "Error"},
      {"103", Fields(kApi, "none"), "Error"},
      {"104", Fields(kApi, "list", {}, "9"), "Error"},
      {"400 106", Fields(kApi, "list", {}, "x"), "Error"},
      {"delete", Fields(kApi, "delete", {{"id", "c1"}, {"id_type", "client"}}), "DeleteAnswer"},
  };
  for (const Row& r : rows) {
    for (bool post : {false, true}) answers.AddApi(r.name, post, post ? Post(*server, r.fields, bearer) : Get(*server, r.fields, bearer), r.schema);
  }
  vorn::test::WriteFile(vorn::test::RegistryPath(), "[unclosed\n");
  answers.AddApi("list, a malformed registry", false, Get(*server, ListFields(), bearer), "Error");
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  Settle(*server, bearer);
  Answer tagged = Get(*server, ListFields(), bearer);
  answers.AddApi("304", false, GetIf(*server, ListFields(), bearer, HeaderOf(tagged, "ETag")), "", 304);
  answers.AddApi("401", false, Get(*server, ListFields(), {}), "", 401);
  answers.AddApi("403 107", true, Post(*server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", ""}}), read_only), "", 403);
  const std::string login = HeaderOf(Take(server->Client().Get("/?token=" + server->token())), "Set-Cookie");
  answers.AddApi("403 105", true,
                 Post(*server, ListFields(), {{"Cookie", login.substr(0, login.find(';'))}, {"Origin", "http://x.example"}}),
                 "", 403);
  answers.AddApi("405", false, Take(server->Client().Put(kEntry, bearer, "", "text/plain")), "", 405);
  answers.AddApi("415", true, Take(server->Client().Post(kEntry, bearer, "{}", "application/json")), "", 415);
  answers.AddApi("413", true, Take(server->Client().Post(kEntry, bearer, std::string(70000, 'a'),
                                                          "application/x-www-form-urlencoded")), "", 413);
  answers.AddApi("500", false, Get(*server, Fields("Test.Crash", "segv"), bearer), "", 500);
  // A delete sent with a request id has its outcome kept; so has a call
  // past its deadline, which goes on.
  httplib::Headers with_id = bearer;
  with_id.emplace("X-Request-Id", "described-delete-1");
  answers.AddApi("delete with a request id", true,
                 Post(*server, Fields(kApi, "delete", {{"id", "c2"}, {"id_type", "client"}}), with_id), "DeleteAnswer",
                 200);
  httplib::Headers hung_id = bearer;
  hung_id.emplace("X-Request-Id", "described-hang-1");
  answers.AddApi("504", false, Get(*server, Fields("Test.Crash", "hang"), hung_id), "", 504);
  answers.Add("outcome, finished", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=described-delete-1", read_only)), "", 200);
  answers.Add("outcome, running", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=described-hang-1", bearer)), "", 200);
  answers.Add("outcome, 404", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=nosuch-id-1", bearer)), "", 404);
  answers.Add("outcome, 400", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=short", bearer)), "", 400);
  answers.Add("outcome, 401", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=described-delete-1")), "", 401);
  {
    // The answer to a connection over the limits is a fixed one of its own.
    Server limited({"--max-connections-per-client", "1"});
    ASSERT_TRUE(limited.running());
    const std::string text = OverTheLimit(limited.port(), 1);
    ASSERT_GT(text.size(), 12u);
    Answer busy;
    busy.status = std::atoi(text.substr(9, 3).c_str());
    busy.headers.emplace("Content-Type", text.find("Content-Type: text/plain") != std::string::npos ? "text/plain" : "?");
    answers.AddApi("503 over the limits", false, busy, "", 503);
  }
  answers.Add("audit", "/webapi/audit", "get", Take(server->Client().Get("/webapi/audit?limit=5", read_only)));
  answers.Add("audit, 400", "/webapi/audit", "get", Take(server->Client().Get("/webapi/audit?limit=-1", bearer)));
  answers.Add("audit, 401", "/webapi/audit", "get", Take(server->Client().Get("/webapi/audit")));
  {
    const std::string sessions = "/webapi/sessions", end = "/webapi/sessions/end";
    const httplib::Headers page = {{"Cookie", login.substr(0, login.find(';'))}, {"Origin", server->origin()}};
    const char* form = "application/x-www-form-urlencoded";
    answers.Add("sessions", sessions, "get", Take(server->Client().Get(sessions, page)), "", 200);
    answers.Add("sessions, 401", sessions, "get", Take(server->Client().Get(sessions)), "", 401);
    answers.Add("sessions, 403 107", sessions, "get", Take(server->Client().Get(sessions, read_only)), "", 403);
    answers.Add("sessions, 405", sessions, "get", Take(server->Client().Post(sessions, bearer, "", form)), "", 405);
    answers.Add("end, by label", end, "post", Take(server->Client().Post(end, bearer, "label=session:00000000", form)),
                "", 200);
    answers.Add("end, 400", end, "post", Take(server->Client().Post(end, bearer, "", form)), "", 400);
    answers.Add("end, 401", end, "post", Take(server->Client().Post(end, {}, "others=true", form)), "", 401);
    answers.Add("end, 403 107", end, "post", Take(server->Client().Post(end, read_only, "others=true", form)), "", 403);
    answers.Add("end, 405", end, "post", Take(server->Client().Get(end + "?others=true", bearer)), "", 405);
    answers.Add("end, 413", end, "post", Take(server->Client().Post(end, bearer, std::string(5000, 'a'), form)), "", 413);
    answers.Add("end, 415", end, "post", Take(server->Client().Post(end, bearer, "{}", "application/json")), "", 415);
    answers.Add("end, every other one", end, "post", Take(server->Client().Post(end, bearer, "others=true", form)), "",
                200);
  }
  answers.Add("metrics", "/metrics", "get", Take(server->Client().Get("/metrics", read_only)));
  answers.Add("metrics, 401", "/metrics", "get", Take(server->Client().Get("/metrics")));
  answers.Add("description", "/webapi/openapi.json", "get", description);

  vorn::test::RunResult checked = answers.Check(description.text);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The check catches drift: "list" described with an offset of another type.
  std::string drifted = description.text;
  const std::string type = R"("type": "integer")";
  const size_t at = drifted.find(type, drifted.find(R"("offset": {)", drifted.find(R"("ListAnswer": {)")));
  ASSERT_NE(at, std::string::npos);
  drifted.replace(at, type.size(), R"("type": "string")");
  vorn::test::RunResult caught = answers.Check(drifted);
  EXPECT_EQ(caught.status, 1) << caught.out;
}

}  // namespace

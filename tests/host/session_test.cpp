// The sessions of vorn-webapi serve: one per login, each with its own label
// in the audit journal; logout; idle and maximum age; the list of open
// sessions and ending them; the bound on how many are open.
#include <regex>
#include <set>

#include "serve_fixture.h"

namespace {

using vorn::test::Answer;
using vorn::test::Fields;
using vorn::test::LogIn;
using vorn::test::Post;
using vorn::test::Server;
using vorn::test::Take;

constexpr char kForm[] = "application/x-www-form-urlencoded";
constexpr char kReadOnlyToken[] = "monitor-token-0123456789";

// Logs in with `token` through the page's form: the session cookie
// ("NAME=VALUE"), "" when none was set.
std::string FormLogIn(const Server& server, const std::string& token) {
  Answer a = Take(server.Client().Post("/login", {{"Origin", server.origin()}}, "token=" + token, kForm));
  EXPECT_EQ(a.status, 200) << a.text;
  for (const auto& [name, value] : a.headers) {
    if (name == "Set-Cookie") return value.substr(0, value.find(';'));
  }
  return "";
}

httplib::Headers FromPage(const Server& server, const std::string& cookie) {
  return {{"Cookie", cookie}, {"Origin", server.origin()}};
}

// The status of an API call that may change state (the journal records
// it) in the session of `cookie`.
int CallStatus(const Server& server, const std::string& cookie) {
  return Post(server, Fields("Test.Echo", "log", {{"text", "a call"}}), FromPage(server, cookie)).status;
}

Answer ListSessions(const Server& server, const httplib::Headers& headers) {
  return Take(server.Client().Get("/webapi/sessions", headers));
}

Answer EndSessions(const Server& server, const httplib::Headers& headers, const std::string& body) {
  return Take(server.Client().Post("/webapi/sessions/end", headers, body, kForm));
}

// The label of the session that `cookie` holds, as its own list says.
std::string OwnLabel(const Server& server, const std::string& cookie) {
  Answer list = ListSessions(server, FromPage(server, cookie));
  EXPECT_EQ(list.status, 200) << list.text;
  for (const Json::Value& session : list.body["data"]["sessions"]) {
    if (session["current"].asBool()) return session["label"].asString();
  }
  ADD_FAILURE() << "no current session in " << list.text;
  return "";
}

std::string Dir() {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", std::string(kReadOnlyToken) + "\n", 0600);
  return dir;
}

// Every login opens a session of its own: its cookie and its label differ
// from every other's, and the journal names the session a change came in.
TEST(ServeSessionTest, EachLoginOpensItsOwnSessionThatTheJournalNames) {
  const std::string dir = Dir();
  Server server({"--audit-log", dir + "/audit.log", "--read-only-token-file", dir + "/read-only"});
  ASSERT_TRUE(server.running());
  const std::vector<std::string> cookies = {LogIn(server), FormLogIn(server, server.token()),
                                            FormLogIn(server, server.token())};
  std::set<std::string> values, labels;
  const std::regex label_shape("session:[0-9a-f]{8}");
  for (const std::string& cookie : cookies) {
    values.insert(cookie);
    const std::string label = OwnLabel(server, cookie);
    EXPECT_TRUE(std::regex_match(label, label_shape)) << label;
    EXPECT_EQ(cookie.find(label.substr(8)), std::string::npos) << "the label is not part of the cookie";
    labels.insert(label);
    ASSERT_EQ(CallStatus(server, cookie), 200);
    Answer audit = Take(server.Client().Get("/webapi/audit?limit=1", server.Bearer()));
    ASSERT_EQ(audit.status, 200);
    EXPECT_EQ(audit.body["data"]["entries"][0]["label"], label) << audit.text;
    EXPECT_EQ(audit.body["data"]["entries"][0]["credential"], "session");
  }
  EXPECT_EQ(values.size(), cookies.size());
  EXPECT_EQ(labels.size(), cookies.size());

  // The list shows each with its kind, times and address; the token's own
  // request is none of them.
  const std::string read_only = FormLogIn(server, kReadOnlyToken);
  ASSERT_EQ(Post(server, Fields("Test.Echo", "echo"), FromPage(server, read_only)).status, 200);
  Answer list = ListSessions(server, server.Bearer());
  ASSERT_EQ(list.status, 200) << list.text;
  const Json::Value& sessions = list.body["data"]["sessions"];
  ASSERT_EQ(sessions.size(), 4u) << list.text;
  const std::regex time_shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (Json::ArrayIndex i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sessions[i]["kind"], i < 3 ? "full" : "read-only");
    EXPECT_FALSE(sessions[i]["current"].asBool());
    EXPECT_EQ(sessions[i]["remote"], "127.0.0.1");
    EXPECT_TRUE(std::regex_match(sessions[i]["created"].asString(), time_shape)) << sessions[i];
    EXPECT_GE(sessions[i]["last_used"].asString(), sessions[i]["created"].asString());
  }
  EXPECT_EQ(list.body["data"]["idle_seconds"], 8 * 3600);
  EXPECT_EQ(list.body["data"]["max_age_seconds"], 7 * 24 * 3600);
}

// Logging out ends this browser's session only, and only from the page.
TEST(ServeSessionTest, LogoutFromThePageEndsOnlyItsOwnSession) {
  Server server;
  ASSERT_TRUE(server.running());
  const std::string self = server.origin();
  struct Case {
    const char* name;
    bool post;
    bool send_cookie;
    httplib::Headers headers;  // besides the cookie
    int status;
    const char* body;  // of a 200
  } cases[] = {
      {"another site's form", true, true, {{"Origin", "http://evil.example"}}, 403, ""},
      {"cross-site fetch", true, true, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", self}}, 403, ""},
      {"nothing to tell the origin", true, true, {}, 403, ""},
      {"a GET", false, true, {{"Origin", self}}, 405, ""},
      {"no cookie", true, false, {{"Origin", self}}, 200, "{\"ended\":false}\n"},
      {"from the page", true, true, {{"Origin", self}}, 200, "{\"ended\":true}\n"},
      {"from the page once more", true, true, {{"Sec-Fetch-Site", "same-origin"}}, 200, "{\"ended\":false}\n"},
  };
  const std::string cookie = LogIn(server);
  const std::string other = LogIn(server);
  bool ended = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = c.headers;
    if (c.send_cookie) headers.emplace("Cookie", cookie);
    Answer a = Take(c.post ? server.Client().Post("/logout", headers, "", kForm) : server.Client().Get("/logout", headers));
    EXPECT_EQ(a.status, c.status) << a.text;
    std::string set_cookie;
    for (const auto& [name, value] : a.headers) {
      if (name == "Set-Cookie") set_cookie = value;
    }
    if (c.status == 200) {
      EXPECT_EQ(a.text, c.body);
      EXPECT_EQ(set_cookie.rfind("vorn_webapi_session=;", 0), 0u) << set_cookie;
      EXPECT_NE(set_cookie.find("Max-Age=0"), std::string::npos) << set_cookie;
      ended = ended || a.text == "{\"ended\":true}\n";
    } else {
      EXPECT_EQ(set_cookie, "");
    }
    EXPECT_EQ(CallStatus(server, cookie), ended ? 401 : 200);
    EXPECT_EQ(CallStatus(server, other), 200);
  }
  Answer page = Take(server.Client().Get("/", {{"Cookie", cookie}}));
  EXPECT_NE(page.text.find("<body data-access=\"none\" "), std::string::npos);
}

// A session ends when unused for --session-idle, and at --session-max
// however often it is used.
TEST(ServeSessionTest, SessionsEndWhenIdleAndAtTheirMaximumAge) {
  Server server({"--session-idle", "2", "--session-max", "4"});
  ASSERT_TRUE(server.running());
  const auto start = vorn::test::Clock::now();
  const std::string busy = LogIn(server);
  const std::string idle = LogIn(server);
  for (int i = 1; i <= 6; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500 * i));
    ASSERT_EQ(CallStatus(server, busy), 200) << "used every half second: kept at " << i * 500 << " ms";
  }
  EXPECT_EQ(CallStatus(server, idle), 401) << "unused for 3 s";
  std::this_thread::sleep_until(start + std::chrono::milliseconds(4300));
  EXPECT_EQ(CallStatus(server, busy), 401) << "older than 4 s";
  EXPECT_EQ(ListSessions(server, server.Bearer()).body["data"]["sessions"].size(), 0u);
  // A new login works as before.
  EXPECT_EQ(CallStatus(server, LogIn(server)), 200);
}

// Only the token and the sessions opened with it may see and end sessions;
// a session ends one by its label, or every other one.
TEST(ServeSessionTest, FullCredentialsListAndEndSessionsReadOnlyOnesMayNot) {
  const std::string dir = Dir();
  Server server({"--read-only-token-file", dir + "/read-only"});
  ASSERT_TRUE(server.running());
  const std::string full = LogIn(server);
  const std::string read_only = FormLogIn(server, kReadOnlyToken);
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    int code;  // of a refusal
  } cases[] = {
      {"the token", server.Bearer(), 200, 0},
      {"a full session from the page", FromPage(server, full), 200, 0},
      {"a full session from another site", {{"Cookie", full}, {"Origin", "http://evil.example"}}, 403, 105},
      {"the read-only token", {{"Authorization", std::string("Bearer ") + kReadOnlyToken}}, 403, 107},
      {"a read-only session", FromPage(server, read_only), 403, 107},
      {"no credential", {{"Origin", server.origin()}}, 401, 105},
      {"an unknown cookie", FromPage(server, "vorn_webapi_session=guess"), 401, 105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer list = ListSessions(server, c.headers);
    EXPECT_EQ(list.status, c.status) << list.text;
    // An end that names no open session changes nothing either way.
    Answer end = EndSessions(server, c.headers, "label=session:00000000");
    EXPECT_EQ(end.status, c.status) << end.text;
    if (c.status != 200) {
      EXPECT_EQ(list.body["error"]["code"], c.code);
      EXPECT_EQ(end.body["error"]["code"], c.code);
    } else {
      EXPECT_EQ(end.body["data"]["ended"], 0);
    }
  }
  EXPECT_EQ(CallStatus(server, full), 200);
  EXPECT_EQ(Post(server, Fields("Test.Echo", "echo"), FromPage(server, read_only)).status, 200);

  struct Bad {
    const char* body;
    int status;
  } bad[] = {{"", 400}, {"label=", 400}, {"others=yes", 400}, {"label=session:00000000&others=true", 400}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(EndSessions(server, server.Bearer(), b.body).status, b.status);
  }
  EXPECT_EQ(Take(server.Client().Get("/webapi/sessions/end?others=true", server.Bearer())).status, 405);
  EXPECT_EQ(Take(server.Client().Post("/webapi/sessions", server.Bearer(), "", kForm)).status, 405);

  // By label, from another session; then every other one, from this one.
  const std::string second = LogIn(server), third = LogIn(server);
  Answer by_label = EndSessions(server, FromPage(server, full), "label=" + OwnLabel(server, second));
  EXPECT_EQ(by_label.body["data"]["ended"], 1) << by_label.text;
  EXPECT_EQ(CallStatus(server, second), 401);
  EXPECT_EQ(CallStatus(server, third), 200);
  // In the query string too.
  Answer others = Take(server.Client().Post("/webapi/sessions/end?others=true", FromPage(server, full), "", kForm));
  EXPECT_EQ(others.body["data"]["ended"], 2) << others.text;  // the third and the read-only one
  EXPECT_EQ(CallStatus(server, full), 200);
  EXPECT_EQ(CallStatus(server, third), 401);
  EXPECT_EQ(Post(server, Fields("Test.Echo", "echo"), FromPage(server, read_only)).status, 401);
  // With the token, "every other one" is every one.
  EXPECT_EQ(EndSessions(server, server.Bearer(), "others=true").body["data"]["ended"], 1);
  EXPECT_EQ(CallStatus(server, full), 401);
}

// At --max-sessions open sessions, a login ends the one opened first.
TEST(ServeSessionTest, ALoginBeyondTheBoundEndsTheSessionOpenedFirst) {
  Server server({"--max-sessions", "3"});
  ASSERT_TRUE(server.running());
  std::vector<std::string> cookies;
  for (int i = 0; i < 5; ++i) cookies.push_back(LogIn(server));
  const int expected[] = {401, 401, 200, 200, 200};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CallStatus(server, cookies[i]), expected[i]) << i;
  EXPECT_EQ(ListSessions(server, server.Bearer()).body["data"]["sessions"].size(), 3u);
}

TEST(ServeSessionTest, RefusesSessionOptionsBelowOne) {
  for (const char* option : {"--session-idle", "--session-max", "--max-sessions"}) {
    SCOPED_TRACE(option);
    Server server({option, "0"});
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.exit_status(), 2);
    EXPECT_NE(server.err().find("must be at least 1"), std::string::npos) << server.err();
  }
}

}  // namespace

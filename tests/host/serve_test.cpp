// vorn-webapi serve, end to end: the server runs as a child process on a
// free loopback port and is driven over real HTTP.
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "page_assets.h"
#include "page_files.h"
#include "serve_fixture.h"

namespace {

using namespace vorn::test;

TEST(ServeTest, DecodesEachFieldAsCallDoesFromQueryAndForm) {
  Server server;
  ASSERT_TRUE(server.running());
  httplib::Params params = {{"id", R"(["a","b"])"}, {"n", "5"},     {"text", "abc"},     {"empty", ""},
                            {"quoted", "\"5\""},    {"eq", "x=y"},  {"spaced", "1 2"},   {"obj", R"({"k":true})"},
                            {"amp", "a&b;c"},       {"nul", "null"}, {"unicode", "gr\xc3\xbc\xc3\x9f"}};
  Json::Value expected = Envelope(
      R"({"success":true,"data":{"id":["a","b"],"n":5,"text":"abc","empty":"","quoted":"5","eq":"x=y",)"
      R"("spaced":"1 2","obj":{"k":true},"amp":"a&b;c","nul":null,"unicode":"gr\u00fc\u00df"}})");
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST form" : "GET query");
    httplib::Params fields = Fields("Test.Echo", "echo", params);
    Answer a = post ? Post(server, fields, server.Bearer()) : Get(server, fields, server.Bearer());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expected) << a.text;
  }
}

// A registry and its clients deal in bytes: text that is not UTF-8 reaches
// the module as the same bytes, as it does through call.
TEST(ServeTest, HandsBytesThatAreNotUtf8ToTheModuleUnchanged) {
  Server server;
  ASSERT_TRUE(server.running());
  const std::string text = "not-utf8:g\xff\xfe\xc3r:end";
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST form" : "GET query");
    httplib::Params fields = Fields("Test.Echo", "log", {{"text", text}});
    Answer a = post ? Post(server, fields, server.Bearer()) : Get(server, fields, server.Bearer());
    EXPECT_EQ(a.status, 200);
  }
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = server.err();
  size_t first = log.find("test module: " + text + "\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("test module: " + text + "\n", first + 1), std::string::npos) << log;
}

// A value nested as deep as call still takes it as JSON reaches the module
// as that value; the request that carries it to the worker is deeper still.
TEST(ServeTest, DecodesDeeplyNestedValuesAsCallDoes) {
  Server server;
  ASSERT_TRUE(server.running());
  for (int depth : {999, 1000}) {
    SCOPED_TRACE(depth);
    const std::string value = std::string(depth, '[') + std::string(depth, ']');
    // The answer is compared as text: it is deeper than the test's JSON reader goes.
    httplib::Result result = server.Client().Post(kEntry, server.Bearer(), Fields("Test.Echo", "echo", {{"deep", value}}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"success":true,"data":{"deep":)" + value + "}}");
  }
}

TEST(ServeTest, AnswersFrameworkAndFieldErrors) {
  Server server;
  ASSERT_TRUE(server.running());
  struct Case {
    const char* name;
    std::string query;  // after "?"
    int status;
    int code;
  } cases[] = {
      {"unknown API", "api=Test.None&version=1&method=echo", 200, 102},
      {"unknown method", "api=Test.Echo&version=1&method=none", 200, 103},
      {"unknown version", "api=Test.Echo&version=9&method=echo", 200, 104},
      {"handler throws", "api=Test.Echo&version=1&method=throw_std", 200, 100},
      {"module's own error", "api=Test.Echo&version=1&method=fail&code=709", 200, 709},
      {"no api", "version=1&method=echo", 400, 106},
      {"no method", "api=Test.Echo&version=1", 400, 106},
      {"no version", "api=Test.Echo&method=echo", 400, 106},
      {"version not an integer", "api=Test.Echo&version=1.5&method=echo", 400, 106},
      {"version text", "api=Test.Echo&version=one&method=echo", 400, 106},
      {"version too large", "api=Test.Echo&version=99999999999&method=echo", 400, 106},
      {"field given twice", "api=Test.Echo&version=1&method=echo&a=1&a=2", 400, 106},
      {"api given twice", "api=Test.Echo&api=Test.Echo&version=1&method=echo", 400, 106},
      {"field given twice, once empty", "api=Test.Echo&version=1&method=echo&a&a=", 400, 106},
      {"empty field name", "api=Test.Echo&version=1&method=echo&=5", 400, 106},
      {"broken escape", "api=Test.Echo&version=1&method=echo&a=%zz", 400, 106},
      {"escaped field names", "%61pi=Test.Echo&version=1&method=fail&code=7%309", 200, 709},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Take(server.Client().Get(std::string(kEntry) + "?" + c.query, server.Bearer()));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, ErrorEnvelope(c.code)) << a.text;
  }
  // A field in the query and again in the form body is given twice.
  Answer a = Take(server.Client().Post(std::string(kEntry) + "?api=Test.Echo", server.Bearer(),
                                       "api=Test.Echo&version=1&method=echo",
                                       "application/x-www-form-urlencoded"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrorEnvelope(106));
}

TEST(ServeTest, RefusesRequestsWithoutTheTokenBeforeAnyModuleRuns) {
  Server server({"--login-failures-before-delay", "100"});  // these refusals are not slowed
  ASSERT_TRUE(server.running());
  struct Case {
    const char* name;
    httplib::Headers headers;
  } cases[] = {
      {"no credential", {}},
      {"wrong token", {{"Authorization", "Bearer not-the-token"}}},
      {"token with a suffix", {{"Authorization", "Bearer " + server.token() + "x"}}},
      {"token as Basic", {{"Authorization", "Basic " + server.token()}}},
      {"wrong cookie", {{"Cookie", "vorn_webapi_session=guess"}, {"Origin", server.origin()}}},
      {"the token as cookie", {{"Cookie", "vorn_webapi_session=" + server.token()}, {"Origin", server.origin()}}},
      {"wrong token beside a cookie", {{"Authorization", "Bearer x"}, {"Cookie", "vorn_webapi_session=x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool post : {false, true}) {
      httplib::Params fields = Fields("Test.Echo", "log", {{"text", "reached the module"}});
      Answer a = post ? Post(server, fields, c.headers) : Get(server, fields, c.headers);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, ErrorEnvelope(105)) << a.text;
    }
  }
  EXPECT_EQ(server.err().find("reached the module"), std::string::npos) << server.err();
  Answer ok = Get(server, Fields("Test.Echo", "log", {{"text", "reached the module"}}), server.Bearer());
  EXPECT_EQ(ok.status, 200);
}

TEST(ServeTest, LoginCookieServesThePageAndSameOriginRequestsOnly) {
  Server server;
  ASSERT_TRUE(server.running());
  // The page's files hold no data and need no session; the API does.
  Answer anonymous = Take(server.Client().Get("/"));
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_NE(anonymous.text.find("/app.js"), std::string::npos);
  Answer wrong = Take(server.Client().Get("/?token=wrong"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.text, anonymous.text);
  for (const auto& header : wrong.headers) EXPECT_NE(header.first, "Set-Cookie");

  const std::string cookie = LogIn(server);
  Answer page = Take(server.Client().Get("/", {{"Cookie", cookie}}));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("/app.js"), std::string::npos);

  const std::string self = server.origin();
  struct Case {
    const char* name;
    bool post;
    httplib::Headers headers;  // besides the cookie
    int status;
  } cases[] = {
      {"POST, Origin of the server", true, {{"Origin", self}}, 200},
      {"POST, Referer of the server", true, {{"Referer", self + "/"}}, 200},
      {"POST, Sec-Fetch-Site same-origin", true, {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST, foreign Origin", true, {{"Origin", "http://evil.example"}}, 403},
      {"POST, Origin of another port", true, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"POST, foreign Referer", true, {{"Referer", "http://evil.example/" + self}}, 403},
      {"POST, Referer on a longer host", true, {{"Referer", self + "0/"}}, 403},
      {"POST, cross-site fetch with a matching Origin", true,
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", self}}, 403},
      {"POST, same-site fetch", true, {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST, navigation", true, {{"Sec-Fetch-Site", "none"}}, 403},
      {"POST, nothing to tell the origin", true, {}, 403},
      {"GET, navigation", false, {{"Sec-Fetch-Site", "none"}}, 200},
      {"GET, foreign Origin", false, {{"Origin", "http://evil.example"}}, 403},
      {"GET, nothing to tell the origin", false, {}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = c.headers;
    headers.emplace("Cookie", cookie);
    httplib::Params fields = Fields("Test.Echo", "echo", {{"a", "1"}});
    Answer a = c.post ? Post(server, fields, headers) : Get(server, fields, headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.status == 200 ? Envelope(R"({"success":true,"data":{"a":1}})") : ErrorEnvelope(105));
  }
  // A Bearer request needs no origin.
  EXPECT_EQ(Post(server, Fields("Test.Echo", "echo"), server.Bearer()).status, 200);
}

// A link, a form or a script of another page can make a browser send the
// cookie: a pairing ends only by a POST from the page itself.
TEST(ServeTest, WithTheCookieDeleteRunsOnlyAsAPostFromThePage) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kDocsPaired);
  Server server;
  ASSERT_TRUE(server.running());
  const std::string cookie = LogIn(server);
  const std::string self = server.origin();
  const httplib::Params fields = Fields("VORN.QEL.Server.Pair", "delete", {{"id", "c1"}, {"id_type", ""}});
  struct Case {
    const char* name;
    bool post;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"cookie, GET, a navigation", false, {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}}, 403},
      {"cookie, GET from the page", false, {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}, 403},
      {"cookie, GET with the page's Origin", false, {{"Cookie", cookie}, {"Origin", self}}, 403},
      {"cookie, POST from another site", true, {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"cookie, POST from the page", true, {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"token, GET", false, server.Bearer(), 200},
      {"token, POST", true, server.Bearer(), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::test::WriteFile(vorn::test::RegistryPath(), kDocsPaired);
    Answer a = c.post ? Post(server, fields, c.headers) : Get(server, fields, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.status == 200 ? Envelope(R"({"success":true,"data":null})") : ErrorEnvelope(105)) << a.text;
    EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), c.status == 200 ? kDocsReleased : kDocsPaired);
  }
  // The page's reads stay open to a navigation.
  Answer listed = Get(server, Fields("VORN.QEL.Server.Pair", "list"), {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(listed.status, 200);
}

TEST(ServeTest, ServesThePageFilesWithoutSessionWithTheirTypesAndTheSecurityHeaders) {
  Server server;
  ASSERT_TRUE(server.running());
  for (const vorn::serve::EmbeddedFile* f = vorn::serve::kEmbeddedFiles; f->url_path != nullptr; ++f) {
    SCOPED_TRACE(f->url_path);
    Answer a = Take(server.Client().Get(f->url_path));
    EXPECT_EQ(a.status, 200);
    if (std::string(f->url_path) != "/") {
      EXPECT_EQ(a.text, std::string(reinterpret_cast<const char*>(f->bytes), f->size));
    }
    for (const vorn::serve::Header& h : vorn::serve::kPageHeaders) {
      EXPECT_EQ(a.headers.count(std::string(h.name)), 1u) << h.name;
      auto it = a.headers.find(std::string(h.name));
      if (it != a.headers.end()) {
        EXPECT_EQ(it->second, h.value) << h.name;
      }
    }
    auto type = a.headers.find("Content-Type");
    EXPECT_EQ(type == a.headers.end() ? "" : type->second, f->content_type);
  }
  for (const char* absent : {"/index.html", "/nothing.js", "/webapi/app.js"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(Take(server.Client().Get(absent)).status, 404);
  }
}

// The page names the server it comes from and the token file it reads,
// before anyone logs in; both escaped for HTML.
TEST(ServeTest, PageNamesTheHostAndTheTokenFileItReads) {
  const std::string dir = vorn::test::MakeTempDir();
  ASSERT_EQ(mkdir((dir + "/a&b<c>").c_str(), 0700), 0);
  Server server({}, dir + "/a&b<c>/../a&b<c>/token");
  ASSERT_TRUE(server.running());
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  Answer page = Take(server.Client().Get("/"));
  EXPECT_EQ(page.status, 200);
  const std::string file = dir + "/a&amp;b&lt;c&gt;/token";
  EXPECT_NE(page.text.find("<code id=\"token-file\">" + file + "</code>"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("<title>" + std::string(host) + " "), std::string::npos) << page.text;
  EXPECT_EQ(page.text.find("{{"), std::string::npos) << "every placeholder is filled";
  // The kind of login, and the largest request body the page may send (the
  // front end's 64 KiB); the page of one server is started by app.js.
  EXPECT_NE(page.text.find("<body data-access=\"none\" data-max-body=\"65536\">"), std::string::npos);
  EXPECT_NE(page.text.find("<script type=\"module\" src=\"/app.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.text.find("a&b<c>"), std::string::npos);
  // The answer to a wrong login link is the same page.
  EXPECT_EQ(Take(server.Client().Get("/?token=wrong")).text, page.text);
}

// The login form posts the token; the cookie it sets opens the API. Only a
// request from the page's own origin logs in.
// The login URL opened from another site sets no session: that site could
// otherwise switch the browser to a session of its choosing (the read-only
// one, say). A typed or pasted link, or a program, logs in as before.
TEST(ServeTest, LoginUrlFromAnotherSiteSetsNoSession) {
  Server server;
  ASSERT_TRUE(server.running());
  const std::string self = server.origin();
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"typed or pasted", {{"Sec-Fetch-Site", "none"}}, 303},
      {"from the page itself", {{"Sec-Fetch-Site", "same-origin"}}, 303},
      {"a program", {}, 303},
      {"Referer of the server", {{"Referer", self + "/"}}, 303},
      {"a cross-site link", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a same-site link", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"a foreign Origin", {{"Origin", "http://evil.example"}}, 403},
      {"a foreign Referer", {{"Referer", "http://evil.example/" + self}}, 403},
      {"a Referer on a longer host", {{"Referer", self + "0/"}}, 403},
      {"cross-site with a matching Origin", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", self}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Take(server.Client().Get("/?token=" + server.token(), c.headers));
    EXPECT_EQ(a.status, c.status);
    bool cookie = false;
    for (const auto& header : a.headers) cookie = cookie || header.first == "Set-Cookie";
    EXPECT_EQ(cookie, c.status == 303);
    if (c.status == 403) EXPECT_NE(a.text.find("/app.js"), std::string::npos) << "the page, to log in by hand";
  }
}

TEST(ServeTest, LoginFormPostSetsTheSessionForTheRightTokenFromThePageOnly) {
  Server server;
  ASSERT_TRUE(server.running());
  const std::string self = server.origin();
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"right token from the page", "token=" + server.token(), {{"Origin", self}}, 200},
      {"right token, fetch metadata", "token=" + server.token(), {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"wrong token", "token=wrong", {{"Origin", self}}, 401},
      {"empty token", "token=", {{"Origin", self}}, 401},
      {"token twice", "token=" + server.token() + "&token=" + server.token(), {{"Origin", self}}, 401},
      {"no token field", "key=" + server.token(), {{"Origin", self}}, 401},
      {"another site's form", "token=" + server.token(), {{"Origin", "http://evil.example"}}, 403},
      {"cross-site fetch", "token=" + server.token(), {{"Sec-Fetch-Site", "cross-site"}, {"Origin", self}}, 403},
      {"nothing to tell the origin", "token=" + server.token(), {}, 403},
      {"a body beyond any token", "token=" + std::string(8192, 'x'), {{"Origin", self}}, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Take(server.Client().Post("/login", c.headers, c.body, form.c_str()));
    EXPECT_EQ(a.status, c.status);
    std::string cookie;
    for (const auto& [name, value] : a.headers) {
      if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
    }
    EXPECT_EQ(!cookie.empty(), c.status == 200) << cookie;
    if (cookie.empty()) continue;
    EXPECT_EQ(a.text, "{\"access\":\"full\"}\n");
    // The page served to this session says so.
    Answer page = Take(server.Client().Get("/", {{"Cookie", cookie}}));
    EXPECT_NE(page.text.find("<body data-access=\"full\" "), std::string::npos);
    Answer api = Post(server, Fields("Test.Echo", "echo", {{"a", "1"}}), {{"Cookie", cookie}, {"Origin", self}});
    EXPECT_EQ(api.status, 200);
  }
  Answer get = Take(server.Client().Get("/login?token=" + server.token()));
  EXPECT_EQ(get.status, 405);
  for (const auto& header : get.headers) EXPECT_NE(header.first, "Set-Cookie");
}

// The login form's answer and the page served to the session it starts
// tell which kind of login it is; the read-only session may only read.
TEST(ServeTest, LoginFormTellsTheKindOfLoginAndThePageSaysIt) {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  Server server({"--read-only-token-file", dir + "/read-only"});
  ASSERT_TRUE(server.running());
  const std::string self = server.origin();
  struct Case {
    const char* name;
    std::string token;
    const char* kind;
    int delete_status;  // of a "delete" in the session it starts
  } cases[] = {
      {"the token", server.token(), "full", 200},
      {"the read-only token", "monitor-token-0123456789", "read-only", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Take(server.Client().Post("/login", {{"Origin", self}}, "token=" + c.token,
                                         "application/x-www-form-urlencoded"));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.text, std::string("{\"access\":\"") + c.kind + "\"}\n");
    std::string cookie;
    for (const auto& [name, value] : a.headers) {
      if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
    }
    Answer page = Take(server.Client().Get("/", {{"Cookie", cookie}}));
    EXPECT_NE(page.text.find(std::string("<body data-access=\"") + c.kind + "\" "), std::string::npos);
    Answer removal = Post(server, Fields("VORN.QEL.Server.Pair", "delete", {{"id", R"(["nobody"])"}}),
                          {{"Cookie", cookie}, {"Origin", self}});
    EXPECT_EQ(removal.status, c.delete_status) << removal.text;
  }
}

TEST(ServeTest, TokenFileIsMadePrivateAndKeptOutOfTheLog) {
  Server server;
  ASSERT_TRUE(server.running());
  struct stat st;
  ASSERT_EQ(stat(server.token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // 256 random bits in URL-safe base64: 43 characters.
  EXPECT_GE(server.token().size(), 22u);
  EXPECT_EQ(server.token().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(server.out().find("/?token=" + server.token() + "\n"), std::string::npos) << server.out();

  const std::string cookie = LogIn(server);
  Take(server.Client().Get("/?token=" + server.token() + "x"));
  Get(server, Fields("Test.Echo", "echo"), server.Bearer());
  Post(server, Fields("Test.Echo", "echo"), {{"Cookie", cookie}, {"Origin", server.origin()}});
  Get(server, Fields("Test.Echo", "echo", {{"token", server.token()}}), {{"Cookie", cookie}});
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = server.err();
  EXPECT_NE(log.find("access: "), std::string::npos) << log;
  EXPECT_EQ(log.find(server.token()), std::string::npos) << log;
  EXPECT_EQ(log.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << log;
}

TEST(ServeTest, UsesTheFirstLineOfAnExistingTokenFile) {
  const std::string path = vorn::test::MakeTempDir() + "/token";
  vorn::test::WriteFile(path, "operator-chosen-token\r\nsecond line\n", 0600);
  Server server({}, path);
  ASSERT_TRUE(server.running());
  EXPECT_EQ(server.token(), "operator-chosen-token\r");
  EXPECT_EQ(Get(server, Fields("Test.Echo", "echo"), {{"Authorization", "Bearer operator-chosen-token"}}).status,
            200);
  EXPECT_EQ(vorn::test::ReadFile(path), "operator-chosen-token\r\nsecond line\n");

  vorn::test::WriteFile(path, "\nsecond line\n", 0600);
  Server refused({}, path);
  EXPECT_FALSE(refused.running());
  EXPECT_NE(refused.err().find("empty first line"), std::string::npos) << refused.err();
}

// A token file is taken only when it is as private as ssh wants a key: a
// regular file of root's or the server's user, that neither group nor others
// may read or write. Anything else stops the start (exit 78), saying why.
TEST(ServeTest, RefusesATokenFileThatIsNotPrivate) {
  const std::string dir = vorn::test::MakeTempDir();
  const std::string path = dir + "/token";
  struct Row {
    const char* name;
    std::function<void()> make;
    const char* says;  // "" when the server starts
  } rows[] = {
      {"mode 0600", [&] { vorn::test::WriteFile(path, "private-token\n", 0600); }, ""},
      {"mode 0400", [&] { vorn::test::WriteFile(path, "private-token\n", 0400); }, ""},
      {"owned by the --user", [&] {
         vorn::test::WriteFile(path, "private-token\n", 0600);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       }, ""},
      {"mode 0644 (a rotation under umask 022)", [&] { vorn::test::WriteFile(path, "private-token\n", 0644); },
       "its mode 0644 lets its group or others read it; chmod 0600 it"},
      {"mode 0640", [&] { vorn::test::WriteFile(path, "private-token\n", 0640); }, "its mode 0640 lets"},
      {"mode 0602", [&] { vorn::test::WriteFile(path, "private-token\n", 0602); },
       "its mode 0602 lets its group or others write it"},
      {"owned by another user", [&] {
         vorn::test::WriteFile(path, "private-token\n", 0600);
         ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
       }, "it is owned by uid 4321, not by root or the service's user"},
      {"a symbolic link to a private file", [&] {
         vorn::test::WriteFile(dir + "/real", "private-token\n", 0600);
         ASSERT_EQ(symlink((dir + "/real").c_str(), path.c_str()), 0);
       }, "it is a symbolic link"},
      {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "it is not a regular file"},
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(path.c_str());
    rmdir(path.c_str());
    row.make();
    Server server({"--user", "nobody"}, path);
    if (*row.says == '\0') {
      ASSERT_TRUE(server.running()) << server.err();
      EXPECT_EQ(server.token(), "private-token");
      continue;
    }
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.exit_status(), 78);
    EXPECT_NE(server.err().find("the token file " + path + " is refused: "), std::string::npos) << server.err();
    EXPECT_NE(server.err().find(row.says), std::string::npos) << server.err();
  }
}

// The options that a service's settings each give their own take an empty
// value as not given, and come twice only when they agree or one is empty.
// A method of another module is served as one that may change state unless
// --read-method declares it a read (the fixture declares the test module's
// "echo"): audited, refused to the read-only token, from the page a POST only.
TEST(ServeTest, MethodsOfOtherModulesAreStrictUnlessDeclaredReads) {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  Server server({"--audit-log", dir + "/audit.log", "--read-only-token-file", dir + "/read-only"});
  ASSERT_TRUE(server.running());
  const std::string cookie = LogIn(server);
  const httplib::Headers navigation = {{"Cookie", cookie}, {"Sec-Fetch-Site", "none"}};
  const httplib::Headers read_only = {{"Authorization", "Bearer monitor-token-0123456789"}};
  const struct Row {
    const char* method;
    int cookie_get;  // the status of a GET with the session cookie, a navigation
    int read_only;   // of a POST with the read-only token
    size_t audited;  // journal entries the two calls and a POST with the token leave
  } rows[] = {
      {"echo", 200, 200, 0},
      {"log", 403, 403, 2},  // the token's call, and the read-only token's refusal
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    const size_t before =
        Take(server.Client().Get("/webapi/audit?limit=100", server.Bearer())).body["data"]["entries"].size();
    const httplib::Params fields = Fields("Test.Echo", r.method, {{"text", "declared"}});
    EXPECT_EQ(Get(server, fields, navigation).status, r.cookie_get);
    EXPECT_EQ(Post(server, fields, read_only).status, r.read_only);
    EXPECT_EQ(Post(server, fields, server.Bearer()).status, 200);
    Answer audit = Take(server.Client().Get("/webapi/audit?limit=100", server.Bearer()));
    EXPECT_EQ(audit.body["data"]["entries"].size() - before, r.audited) << audit.text;
  }

  const struct Declared {
    const char* text;
    const char* says;
  } declared[] = {
      {"Test.Echo", "--read-method \"Test.Echo\" is not API:METHOD"},
      {"Test.Echo:", "is not API:METHOD"},
      {"VORN.QEL.Server.Pair:delete", "that method's policy is known already"},
      {"Test.Crash:get", "that method's policy is known already"},  // the fixture declares it
  };
  for (const Declared& d : declared) {
    SCOPED_TRACE(d.text);
    Server refused({"--read-method", d.text});
    EXPECT_FALSE(refused.running());
    EXPECT_EQ(refused.exit_status(), 2);
    EXPECT_NE(refused.err().find(d.says), std::string::npos) << refused.err();
  }
}

// A console that calls with the full token names itself and its operator;
// the audit journal keeps both on each line of the call. Other credentials
// name nobody: a page's session is its login's, a read-only token changes
// nothing.
TEST(ServeTest, TheAuditLinesNameTheConsoleAndOperatorOfACallWithTheToken) {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  Server server({"--audit-log", dir + "/audit.log", "--read-only-token-file", dir + "/read-only"});
  ASSERT_TRUE(server.running());
  const httplib::Headers names = {{"X-Vorn-Console", "fleet-a"}, {"X-Vorn-Operator", "J\xc3\xb6rg\x01"}};
  const auto with = [&](httplib::Headers headers) {
    headers.insert(names.begin(), names.end());
    return headers;
  };
  const struct Row {
    const char* what;
    httplib::Headers headers;
    bool named;
  } rows[] = {
      {"the token", with(server.Bearer()), true},
      {"the token, no names", server.Bearer(), false},
      {"a session", with({{"Cookie", LogIn(server)}, {"Origin", server.origin()}}), false},
      {"the read-only token", with({{"Authorization", "Bearer monitor-token-0123456789"}}), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Post(server, Fields("Test.Echo", "log", {{"text", "named"}}), r.headers);
    Answer audit = Take(server.Client().Get("/webapi/audit?limit=1", server.Bearer()));
    const Json::Value& entry = audit.body["data"]["entries"][0];
    EXPECT_EQ(entry["console"], r.named ? Json::Value("fleet-a") : Json::Value()) << audit.text;
    EXPECT_EQ(entry["operator"], r.named ? Json::Value("J\xc3\xb6rg?") : Json::Value()) << audit.text;
  }
  // Both lines of the named call, in the file.
  std::vector<Json::Value> named;
  for (auto give_up = Clock::now() + std::chrono::seconds(5); named.size() < 2 && Clock::now() < give_up;) {
    named.clear();
    std::istringstream lines(vorn::test::ReadFile(dir + "/audit.log"));
    for (std::string line; std::getline(lines, line);) {
      const Json::Value entry = vorn::test::ParseJson(line);
      if (entry.isMember("console")) named.push_back(entry);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0]["phase"], "started");
  EXPECT_EQ(named[1]["phase"], "ended");
  EXPECT_EQ(named[0]["call"], named[1]["call"]);
}

TEST(ServeTest, SettingsOptionsTakeEmptyAsUnsetAndRefuseTwoValues) {
  const std::string dir = vorn::test::MakeTempDir();
  const TlsFiles tls = MakeSelfSignedCertificate(dir);
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* says;  // "" when it serves; then `scheme` is what it serves
    const char* scheme;
  } rows[] = {
      {"all empty", {"--tls-cert", "", "--tls-key", "", "--read-only-token-file", "", "--workers", ""}, "", "http"},
      {"empty, then a value", {"--tls-cert", "", "--tls-key", "", "--workers", "", "--tls-cert", tls.cert, "--tls-key",
                               tls.key, "--workers", "2"}, "", "https"},
      {"the same value twice", {"--workers", "2", "--workers", "2"}, "", "http"},
      {"two values", {"--workers", "2", "--workers", "3"}, "--workers is given twice, as \"2\" and as \"3\"", ""},
      {"two certificates", {"--tls-cert", tls.cert, "--tls-key", tls.key, "--tls-cert", dir + "/other.pem"},
       "--tls-cert is given twice", ""},
      {"a key without its certificate", {"--tls-cert", "", "--tls-key", tls.key}, "--tls-cert and --tls-key go together",
       ""},
      {"workers that are no number", {"--workers", "four"}, "--workers must be between 1 and 1024", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Server server(row.options);
    if (*row.says == '\0') {
      ASSERT_TRUE(server.running()) << server.err();
      EXPECT_NE(server.out().find(std::string("listening on ") + row.scheme + "://"), std::string::npos)
          << server.out();
      continue;
    }
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.exit_status(), 2);
    EXPECT_NE(server.err().find(row.says), std::string::npos) << server.err();
  }
}

TEST(ServeTest, AccessLogNamesApiMethodCodeAndDuration) {
  Server server;
  ASSERT_TRUE(server.running());
  Get(server, Fields("Test.Echo", "fail", {{"code", "709"}}), server.Bearer());
  Get(server, Fields("Test.Echo", "echo"), {});
  ASSERT_EQ(server.Stop(), 0);
  const std::string log = server.err();
  EXPECT_NE(log.find("GET /webapi/entry.cgi http=200 api=Test.Echo method=fail code=709 ms="), std::string::npos)
      << log;
  EXPECT_NE(log.find("GET /webapi/entry.cgi http=401 code=105 ms="), std::string::npos) << log;
}

TEST(ServeTest, AnswersParallelRequestsEachWithItsOwnAnswer) {
  Server server({"--workers", "4"});
  ASSERT_TRUE(server.running());
  constexpr int kRequests = 32;
  std::vector<Answer> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = Post(server, Fields("Test.Crash", "sleep", {{"ms", "50"}, {"n", std::to_string(i)}}),
                        server.Bearer());
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<int, int> per_worker;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].body["data"]["n"], i) << answers[i].text;
    ++per_worker[answers[i].body["data"]["pid"].asInt()];
  }
  EXPECT_LE(per_worker.size(), 4u);  // one process per request at a time, from a pool of four
}

TEST(ServeTest, CrashingHandlerCostsOnlyItsRequest) {
  Server server({"--workers", "1"});
  ASSERT_TRUE(server.running());
  int before = Get(server, Fields("Test.Crash", "pid"), server.Bearer()).body["data"].asInt();
  for (const char* method : {"segv", "abort"}) {
    SCOPED_TRACE(method);
    Answer crashed = Get(server, Fields("Test.Crash", method), server.Bearer());
    EXPECT_EQ(crashed.status, 500);
    EXPECT_EQ(crashed.body, ErrorEnvelope(100));
    Answer next = Get(server, Fields("Test.Crash", "pid"), server.Bearer());
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body["data"].asInt(), before);
    before = next.body["data"].asInt();
  }
}

// A read that runs past the deadline is cut there: 504 and its worker
// killed. A call that may change state is answered 504 at the deadline too,
// but its worker is killed only at --change-timeout.
TEST(ServeTest, HangingHandlerIsCutAtItsDeadlineAndItsWorkerReplaced) {
  const struct Case {
    const char* what;
    httplib::Params fields;
    std::chrono::milliseconds killed_after;
  } cases[] = {
      {"a read", Fields("Test.Crash", "get", {{"ms", "20000"}, {"die", "0"}, {"runs", "/dev/null"}}),
       std::chrono::seconds(1)},
      {"a call that may change state", Fields("Test.Crash", "hang"), std::chrono::seconds(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server({"--workers", "1", "--timeout", "1", "--change-timeout", "3"});
    ASSERT_TRUE(server.running());
    int before = Get(server, Fields("Test.Crash", "pid"), server.Bearer()).body["data"].asInt();
    auto start = Clock::now();
    Answer hung = Get(server, c.fields, server.Bearer());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2900)) << "answered at the deadline";
    EXPECT_EQ(hung.status, 504);
    EXPECT_EQ(hung.body["error"]["code"], 100) << hung.text;
    // Until its worker is killed, the pool of one has none for another request.
    Answer next = Get(server, Fields("Test.Crash", "pid"), server.Bearer());
    for (auto give_up = start + std::chrono::seconds(10); next.status == 503 && Clock::now() < give_up;) {
      next = Get(server, Fields("Test.Crash", "pid"), server.Bearer());
    }
    EXPECT_GE(Clock::now() - start, c.killed_after);
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body["data"].asInt(), before);
    // The hung worker is gone once the zygote has reaped it.
    auto give_up = Clock::now() + std::chrono::seconds(5);
    while (kill(before, 0) == 0 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(before, 0), 0);
  }
}

// Puts `text` in the crash module's load hook in one step: a worker that
// loads meanwhile reads the old text or the new, never an empty file.
void SetLoadHook(const std::string& hook, const std::string& text) {
  vorn::test::WriteFile(hook + ".new", text, 0644);
  ASSERT_EQ(rename((hook + ".new").c_str(), hook.c_str()), 0) << strerror(errno);
}

// A worker that becomes free only after a request's deadline is not used
// for it: the request is answered 503 and the worker stays in the pool.
TEST(ServeTest, WorkerStartedPastTheDeadlineIsKeptForTheNextRequest) {
  const std::string hook = vorn::test::MakeTempDir() + "/load-hook";
  SetLoadHook(hook, "");
  setenv("VORN_TEST_LOAD_HOOK", hook.c_str(), 1);
  Server server({"--workers", "1", "--timeout", "2"});
  ASSERT_TRUE(server.running());
  // The crashed worker's replacement fails to start: the pool is one short.
  SetLoadHook(hook, "fail");
  EXPECT_EQ(Get(server, Fields("Test.Crash", "segv"), server.Bearer()).status, 500);
  // The next request has a worker started for it, which is ready only half
  // a second after the request's deadline; the request after it, sent at
  // that deadline, has 1.5 s to find it ready.
  SetLoadHook(hook, "2500");
  Answer late = Get(server, Fields("Test.Crash", "pid"), server.Bearer());
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, ErrorEnvelope(100));
  SetLoadHook(hook, "");
  Answer next = Get(server, Fields("Test.Crash", "pid"), server.Bearer());
  EXPECT_EQ(next.status, 200);
}

// Whether process `pid` has ended: gone, or a zombie that nobody reaps yet.
bool Ended(pid_t pid) {
  std::string stat = vorn::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

// A worker that changed its ids (--user) no longer gets the parent-death
// signal: when the front end dies, the zygote must still end a hung worker.
TEST(ServeTest, HungWorkerEndsWhenTheServerIsKilled) {
  for (bool as_user : {false, true}) {
    SCOPED_TRACE(as_user ? "--user nobody" : "as root");
    std::vector<std::string> options = {"--workers", "1"};
    if (as_user) options.insert(options.end(), {"--user", "nobody"});
    Server server(options);
    ASSERT_TRUE(server.running());
    pid_t worker = Get(server, Fields("Test.Crash", "pid"), server.Bearer()).body["data"].asInt();
    ASSERT_GT(worker, 0);
    std::thread hung([&] { server.Client().Get(std::string(kEntry) + "?api=Test.Crash&version=1&method=hang",
                                               server.Bearer()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Stop(SIGKILL);
    hung.join();
    auto give_up = Clock::now() + std::chrono::seconds(6);
    while (!Ended(worker) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Ended(worker));
    if (!Ended(worker)) kill(worker, SIGKILL);
  }
}

TEST(ServeTest, RefusesOversizedAndNonFormBodies) {
  Server server;
  ASSERT_TRUE(server.running());
  struct Case {
    const char* name;
    std::string body;
    const char* type;
    int status;
  } cases[] = {
      {"form beyond the limit", "api=Test.Echo&version=1&method=echo&x=" + std::string(100 * 1024, 'a'),
       "application/x-www-form-urlencoded", 413},
      {"other body beyond the limit", std::string(100 * 1024, 'a'), "application/octet-stream", 413},
      {"JSON body", R"({"api":"Test.Echo"})", "application/json", 415},
      {"multipart body",
       "--b\r\nContent-Disposition: form-data; name=\"api\"\r\n\r\nTest.Echo\r\n--b--\r\n",
       "multipart/form-data; boundary=b", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Take(server.Client().Post(kEntry, server.Bearer(), c.body, c.type));
    EXPECT_EQ(a.status, c.status);
  }
  httplib::Params many = Fields("Test.Echo", "echo");
  for (int i = 0; i < 70; ++i) many.emplace("p" + std::to_string(i), "1");
  Answer a = Post(server, many, server.Bearer());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrorEnvelope(106));
  // The server is still there.
  EXPECT_EQ(Get(server, Fields("Test.Echo", "echo"), server.Bearer()).status, 200);
}

TEST(ServeTest, StopsOnSigtermAndSigintWithExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Server server({"--workers", "2"});
    ASSERT_TRUE(server.running());
    // A request in flight is finished before the server exits.
    Answer in_flight;
    std::thread t([&] {
      in_flight = Get(server, Fields("Test.Crash", "sleep", {{"ms", "600"}, {"n", "1"}}), server.Bearer());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Stop(sig), 0) << server.err();
    t.join();
    EXPECT_EQ(in_flight.status, 200);
    EXPECT_EQ(in_flight.body["data"]["n"], 1);
    EXPECT_FALSE(server.Client().Get("/"));  // no longer listening
  }
}

TEST(ServeTest, WorkersRunWithTheEffectiveIdentityOfUser) {
  Server server({"--user", "nobody"});
  ASSERT_TRUE(server.running());
  Answer a = Get(server, Fields("Test.Echo", "ids"), server.Bearer());
  ASSERT_EQ(a.status, 200);
  const Json::Value& uid = a.body["data"]["uid"];
  EXPECT_EQ(uid[0].asInt(), 0);
  EXPECT_EQ(uid[1].asInt(), 65534);
  EXPECT_EQ(uid[2].asInt(), 0);

  Server unknown({"--user", "no-such-user-here"});
  EXPECT_FALSE(unknown.running());
  EXPECT_NE(unknown.err().find("no-such-user-here"), std::string::npos) << unknown.err();
}

TEST(ServeTest, ServesThePairedClientsOfTheRegistry) {
  vorn::test::WriteFile(vorn::test::RegistryPath(),
                     "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
                     "[CLIENTID_c1]\nServerName=alpha\n[CLIENTID_c2]\nServerName=beta\n"
                     "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n[SHARE_media]\nRunningID=c1\nCompleteID=\n"
                     "[SHARE_backup]\nRunningID=c2\nCompleteID=c2\n");
  Server server;
  ASSERT_TRUE(server.running());
  Answer got = Get(server,
                   Fields("VORN.QEL.Server.Pair", "get", {{"id", R"(["c1"])"}, {"additional", R"(["sync_shares"])"}}),
                   server.Bearer());
  EXPECT_EQ(got.body,
            Envelope(R"({"success":true,"data":{"clients":[{"id":"c1","name":"alpha",)"
                     R"("additional":{"sync_shares":["docs","media"]}}]}})"))
      << got.text;
  Answer listed = Post(server, Fields("VORN.QEL.Server.Pair", "list", {{"sort_by", "name"}}), server.Bearer());
  EXPECT_EQ(listed.body, Envelope(R"({"success":true,"data":{"clients":[{"id":"c1","name":"alpha"},)"
                                  R"({"id":"c2","name":"beta"}],"offset":0,"total":2}})"))
      << listed.text;
}

// Names hold bytes: one that is not UTF-8 travels as "\udcXX" escapes of
// its stray bytes, never as U+FFFD, so that it reads as no other name and a
// delete by the name an answer showed ends that pairing and no other.
TEST(ServeTest, NamesThatAreNotUtf8KeepTheirOwnBytesBothWays) {
  const std::string head = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
                           "[CLIENTID_c1001]\nServerName=alpha\n[CLIENTID_c1002]\nServerName=beta\n"
                           "[CLIENTID_k\xff]\nServerName=gamma\n[CLIENTID_k\xef\xbf\xbd]\nServerName=delta\n";
  const std::string valid = "[SHARE_x\xef\xbf\xbd]\nRunningID=c1001\nCompleteID=c1001\n";
  const std::string stray = "[SHARE_x\xff]\nRunningID=c1002\nCompleteID=c1002\n";
  const std::string of_k = "[SHARE_y]\nRunningID=k\xff\nCompleteID=k\xff\n";
  const std::string of_k_valid = "[SHARE_z]\nRunningID=k\xef\xbf\xbd\nCompleteID=k\xef\xbf\xbd\n";
  vorn::test::WriteFile(vorn::test::RegistryPath(), head + valid + stray + of_k + of_k_valid);
  Server server;
  ASSERT_TRUE(server.running());
  const std::string api = "VORN.QEL.Server.Pair";
  Answer got = Get(server, Fields(api, "get", {{"id", R"(["c1001","c1002"])"}, {"additional", R"(["sync_shares"])"}}),
                   server.Bearer());
  EXPECT_EQ(got.text, R"({"success":true,"data":{"clients":[)"
                      R"({"additional":{"sync_shares":["x\ufffd"]},"id":"c1001","name":"alpha"},)"
                      R"({"additional":{"sync_shares":["x\udcff"]},"id":"c1002","name":"beta"}]}})");
  Answer listed = Get(server, Fields(api, "list", {{"sort_by", "name"}}), server.Bearer());
  EXPECT_NE(listed.text.find(R"({"id":"k\ufffd","name":"delta"})"), std::string::npos) << listed.text;
  EXPECT_NE(listed.text.find(R"({"id":"k\udcff","name":"gamma"})"), std::string::npos) << listed.text;

  // The names exactly as the answers wrote them.
  EXPECT_EQ(Post(server, Fields(api, "delete", {{"id", R"(["x\udcff"])"}, {"id_type", "sync_share"}}),
                 server.Bearer()).status, 200);
  EXPECT_EQ(Post(server, Fields(api, "delete", {{"id", R"(["k\udcff"])"}, {"id_type", "client"}}),
                 server.Bearer()).status, 200);
  EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()),
            head + valid + "[SHARE_x\xff]\nRunningID=\nCompleteID=\n" + "[SHARE_y]\nRunningID=\nCompleteID=\n" +
                of_k_valid);
}

// A name's own bytes ED B3 BF are not the escape "\udcff" of the byte FF:
// each names its own folder, over HTTP and through vorn-webapi call, given
// raw or as the escape the answers write.
TEST(ServeTest, RawBytesOfAnEscapeNameTheirOwnFolderNotTheEscapedByte) {
  const std::string head = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
                           "[CLIENTID_cX]\nServerName=alpha\n[CLIENTID_cY]\nServerName=beta\n";
  const std::string of_x = "[SHARE_a\xff]\nRunningID=cX\nCompleteID=cX\n";
  const std::string of_y = "[SHARE_a\xed\xb3\xbf]\nRunningID=cY\nCompleteID=cY\n";
  const std::string x_released = "[SHARE_a\xff]\nRunningID=\nCompleteID=\n";
  const std::string y_released = "[SHARE_a\xed\xb3\xbf]\nRunningID=\nCompleteID=\n";
  const struct Row {
    const char* what;
    std::string id;  // the value of "id" as sent
    std::string after;
  } rows[] = {
      {"the raw bytes, as JSON", "[\"a\xed\xb3\xbf\"]", of_x + y_released},
      {"the raw bytes, as text", "a\xed\xb3\xbf", of_x + y_released},
      {"the escape of FF", R"(["a\udcff"])", x_released + of_y},
      {"the raw byte FF", "[\"a\xff\"]", x_released + of_y},
      {"the escapes of the three bytes", R"(["a\udced\udcb3\udcbf"])", of_x + y_released},
  };
  Server server;
  ASSERT_TRUE(server.running());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const bool http : {true, false}) {
      SCOPED_TRACE(http ? "HTTP" : "vorn-webapi call");
      vorn::test::WriteFile(vorn::test::RegistryPath(), head + of_x + of_y);
      if (http) {
        EXPECT_EQ(Post(server, Fields("VORN.QEL.Server.Pair", "delete", {{"id", r.id}, {"id_type", "sync_share"}}),
                       server.Bearer())
                      .status,
                  200);
      } else {
        vorn::test::RunResult call =
            vorn::test::Run({vorn::test::HostPath(), "call", "--module", vorn::test::ModulePath(),
                             "VORN.QEL.Server.Pair", "1", "delete", "id=" + r.id, "id_type=sync_share"});
        EXPECT_EQ(call.status, 0) << call.out << call.err;
      }
      EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), head + r.after);
    }
  }
}

// The front end cannot start a zygote again (it gave up root): it exits at
// once with status 3, so that its supervisor starts the server again.
TEST(ServeTest, ExitsWithStatus3WhenTheZygoteIsKilled) {
  Server server({"--workers", "2"});
  ASSERT_TRUE(server.running());
  std::vector<pid_t> zygote = ChildrenOf(server.pid());
  ASSERT_EQ(zygote.size(), 1u);
  pid_t worker = Get(server, Fields("Test.Crash", "pid"), server.Bearer()).body["data"].asInt();
  ASSERT_GT(worker, 0);
  kill(zygote[0], SIGKILL);
  EXPECT_EQ(server.WaitForExit(std::chrono::seconds(10)), 3);
  EXPECT_NE(server.err().find("the zygote was killed by signal 9"), std::string::npos) << server.err();
  // Its workers follow the zygote.
  auto give_up = Clock::now() + std::chrono::seconds(5);
  while (!Ended(worker) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Ended(worker));
}

// The requests a server holds when its zygote dies are answered by the
// workers it still has (one queued behind another included); one that runs
// past --timeout is answered 504, and its worker ends on its own soon after
// the server has exited 3.
TEST(ServeTest, RequestsInFlightWhenTheZygoteDiesAreAnsweredThenItExits3) {
  struct Request {
    const char* method;
    httplib::Params params;
    int status;
    const char* data;  // the answer's data, "" when it is an error
  };
  const std::string runs = vorn::test::MakeTempDir() + "/runs";
  const struct Case {
    const char* name;
    const char* timeout;
    std::vector<Request> requests;
    const char* queued;  // the answer of a keep-alive request queued behind them
  } cases[] = {
      {"a read and one queued behind it",
       "30",
       {{"sleep", {{"ms", "1500"}, {"n", "1"}}, 200, R"({"n":1})"}, {"sleep", {{"n", "2"}}, 200, R"({"n":2})"}},
       "HTTP/1.1 200"},
      {"a delete", "30", {{"delete", {{"runs", runs}, {"die", "0"}, {"ms", "1500"}}, 200, R"({"runs":1})"}},
       "HTTP/1.1 200"},
      // Its worker is lost (a call that may change state is cut at
      // --change-timeout, here --timeout): none is left for the queued
      // request.
      {"a request past the deadline", "2", {{"hang", {}, 504, ""}}, "HTTP/1.1 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server({"--workers", "1", "--timeout", c.timeout, "--change-timeout", c.timeout});
    ASSERT_TRUE(server.running());
    const pid_t worker = Get(server, Fields("Test.Crash", "pid"), server.Bearer()).body["data"].asInt();
    ASSERT_GT(worker, 0);
    std::vector<Answer> answers(c.requests.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      clients.emplace_back([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
        answers[i] = Post(server, Fields("Test.Crash", c.requests[i].method, c.requests[i].params), server.Bearer());
      });
    }
    // A keep-alive request queued as well, behind the first (which holds
    // the one worker): its answer ends its connection, which is about to
    // close.
    ASSERT_TRUE(WaitForBusyWorkers(server, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    RawConnection kept(server.port());
    ASSERT_TRUE(kept.Send("GET /webapi/entry.cgi?api=Test.Crash&version=1&method=pid HTTP/1.1\r\nHost: x\r\n"
                          "Authorization: Bearer " + server.token() + "\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<pid_t> zygote = ChildrenOf(server.pid());
    ASSERT_EQ(zygote.size(), 1u);
    kill(zygote[0], SIGKILL);
    for (std::thread& t : clients) t.join();
    const std::string kept_answer = kept.ReadAnswer(std::chrono::seconds(10));
    EXPECT_EQ(kept_answer.rfind(c.queued, 0), 0u) << kept_answer;
    const bool closes = kept_answer.find("Connection: close") != std::string::npos;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      const Request& r = c.requests[i];
      EXPECT_EQ(answers[i].status, r.status) << answers[i].text;
      if (*r.data != '\0') {
        Json::Value data = answers[i].body["data"];
        data.removeMember("pid");
        EXPECT_EQ(data, Envelope(r.data)) << answers[i].text;
      }
    }
    EXPECT_EQ(server.WaitForExit(std::chrono::seconds(10)), 3);
    EXPECT_TRUE(closes) << kept_answer << server.err();
    EXPECT_NE(server.err().find("the zygote was killed by signal 9"), std::string::npos) << server.err();
    // An idle worker ends when the server's socket closes; a busy one at
    // the latest --timeout and a margin after its zygote.
    auto give_up = Clock::now() + std::chrono::seconds(12);
    while (!Ended(worker) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Ended(worker));
    if (!Ended(worker)) kill(worker, SIGKILL);
  }
}

// Socket activation: a listening socket passed on the --listen address is
// served, and no process but the front end holds it. A connection made
// while no server runs waits in its backlog and is answered by the next
// server. A socket on another address is left alone: the server binds
// --listen itself and says so.
TEST(ServeTest, ServesThePassedSocketAndConnectionsWaitForTheNextServer) {
  int port = 0;
  vorn::UniqueFd held = HeldListener(&port);
  ASSERT_TRUE(held.valid());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  {
    int free_port = 0;
    HeldListener(&free_port);  // closed again: a port that nothing listens on
    const std::string elsewhere = "127.0.0.1:" + std::to_string(free_port);
    Server other({"--listen", elsewhere}, "", held.get());
    ASSERT_TRUE(other.running());
    EXPECT_EQ(other.port(), free_port);
    EXPECT_FALSE(HoldsSocketOf(other.pid(), held.get()));
    EXPECT_NE(other.err().find("passed sockets on " + address + ", none on --listen " + elsewhere), std::string::npos)
        << other.err();
  }
  Server first({"--workers", "1", "--listen", address}, "", held.get());
  ASSERT_TRUE(first.running());
  EXPECT_EQ(first.port(), port);
  EXPECT_NE(first.err().find("(the service manager's socket)"), std::string::npos) << first.err();
  const Answer a = Get(first, Fields("Test.Crash", "pid"), first.Bearer());
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_TRUE(HoldsSocketOf(first.pid(), held.get()));
  const std::vector<pid_t> zygote = ChildrenOf(first.pid());
  ASSERT_EQ(zygote.size(), 1u);
  EXPECT_FALSE(HoldsSocketOf(zygote[0], held.get()));
  EXPECT_FALSE(HoldsSocketOf(a.body["data"].asInt(), held.get()));
  const std::string token = first.token();
  EXPECT_EQ(first.Stop(SIGTERM), 0);

  RawConnection waiting(port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send("GET /webapi/entry.cgi?api=Test.Crash&version=1&method=pid HTTP/1.1\r\nHost: x\r\n"
                           "Authorization: Bearer " + token + "\r\nConnection: close\r\n\r\n"));
  Server next({"--workers", "1", "--listen", address}, first.token_file(), held.get());
  ASSERT_TRUE(next.running());
  const std::string answer = waiting.ReadAnswer(std::chrono::seconds(10));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// A worker that dies while idle is noticed before a request reaches it.
TEST(ServeTest, WorkerKilledWhileIdleCostsNoRequest) {
  for (const char* workers : {"1", "3"}) {
    SCOPED_TRACE(workers);
    Server server({"--workers", workers});
    ASSERT_TRUE(server.running());
    std::vector<pid_t> pids;
    for (pid_t zygote : ChildrenOf(server.pid())) pids = ChildrenOf(zygote);
    ASSERT_EQ(pids.size(), static_cast<size_t>(std::atoi(workers)));
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) {
      auto give_up = Clock::now() + std::chrono::seconds(5);
      while (!Ended(pid) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 6; ++i) {
      Answer a = Get(server, Fields("Test.Crash", "pid"), server.Bearer());
      EXPECT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(std::count(pids.begin(), pids.end(), a.body["data"].asInt()), 0);
    }
  }
}

// The server's workers that are alive: the children of its zygote that
// have not ended.
std::vector<pid_t> LiveWorkers(const Server& server) {
  std::vector<pid_t> live;
  for (pid_t zygote : ChildrenOf(server.pid())) {
    for (pid_t pid : ChildrenOf(zygote)) {
      if (!Ended(pid)) live.push_back(pid);
    }
  }
  return live;
}

// No request is sent: the pool learns of the ends from the zygote and starts
// the replacements itself, also for the replacements of the first round.
TEST(ServeTest, WorkersKilledWhileIdleAreReplacedWithoutARequest) {
  Server server({"--workers", "3"});
  ASSERT_TRUE(server.running());
  std::vector<pid_t> killed;
  for (size_t kills : {1u, 3u}) {
    SCOPED_TRACE(kills);
    std::vector<pid_t> live = LiveWorkers(server);
    ASSERT_EQ(live.size(), 3u);
    for (size_t i = 0; i < kills; ++i) {
      kill(live[i], SIGKILL);
      killed.push_back(live[i]);
    }
    auto was_killed = [&](pid_t pid) { return std::count(killed.begin(), killed.end(), pid) != 0; };
    auto replaced = [&] {
      live = LiveWorkers(server);
      return live.size() == 3 && std::none_of(live.begin(), live.end(), was_killed);
    };
    // The pool takes well under a second; the bound is for a loaded machine.
    for (auto give_up = Clock::now() + std::chrono::seconds(10); !replaced() && Clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(replaced()) << live.size() << " live workers";
  }
}

// A read whose worker ends before answering runs once more, on another
// worker and within the request's deadline; a delete is not run again.
TEST(ServeTest, ReadWhoseWorkerDiesRunsOnceMoreAndDeleteDoesNot) {
  struct Case {
    const char* method;
    const char* die;  // the runs that kill their worker
    const char* ms;   // each run's sleep
    int status;
    int runs;
  } cases[] = {
      {"get", "1", "0", 200, 2},
      {"list", "1", "0", 200, 2},
      {"get", "2", "0", 500, 2},     // once more, not twice
      {"get", "1", "2000", 504, 2},  // the second run has what is left of --timeout 4
      {"delete", "1", "0", 500, 1},
  };
  const std::string dir = vorn::test::MakeTempDir();
  int n = 0;
  // With one worker, the second run waits for the replacement.
  for (const char* workers : {"1", "2"}) {
    Server server({"--workers", workers, "--timeout", "4"});
    ASSERT_TRUE(server.running());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(workers) + " workers: " + c.method + " die=" + c.die + " ms=" + c.ms);
      const std::string runs = dir + "/runs" + std::to_string(n++);
      Answer a = Post(server, Fields("Test.Crash", c.method, {{"runs", runs}, {"die", c.die}, {"ms", c.ms}}),
                      server.Bearer());
      EXPECT_EQ(a.status, c.status) << a.text;
      EXPECT_EQ(a.body, c.status == 200 ? Envelope(R"({"success":true,"data":{"runs":2}})") : ErrorEnvelope(100));
      const std::string log = vorn::test::ReadFile(runs);
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.runs) << log;
    }
  }
}

// Only the zygote keeps root: it parses nothing from the network. The front
// end runs as --user, or as nobody without it.
TEST(ServeTest, NoProcessThatParsesHttpRunsAsRoot) {
  for (bool as_user : {false, true}) {
    SCOPED_TRACE(as_user ? "--user nobody" : "no --user");
    std::vector<std::string> options = {"--workers", "1"};
    if (as_user) options.insert(options.end(), {"--user", "nobody"});
    Server server(options);
    ASSERT_TRUE(server.running());
    EXPECT_EQ(UserIds(server.pid()), std::vector<int>({65534, 65534, 65534}));
    std::vector<pid_t> zygote = ChildrenOf(server.pid());
    ASSERT_EQ(zygote.size(), 1u);
    EXPECT_EQ(UserIds(zygote[0]), std::vector<int>({0, 0, 0}));
    Answer ids = Get(server, Fields("Test.Echo", "ids"), server.Bearer());
    ASSERT_EQ(ids.status, 200);
    EXPECT_EQ(ids.body["data"]["uid"][1].asInt(), as_user ? 65534 : 0);
  }
}

// A worker whose unlock of the registry lock failed may still hold the lock:
// it ends after its answer, which frees the lock. (Each worker's first
// unlock fails here.)
TEST(ServeTest, WorkerWhoseUnlockFailedEndsAfterItsAnswer) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kDocsPaired);
  setenv("QUOR_FAIL", "SemUnlock@1", 1);
  Server server({"--workers", "1"});
  unsetenv("QUOR_FAIL");
  ASSERT_TRUE(server.running());
  // The second delete comes right after the first answer, on the one-worker
  // pool: the pool has replaced the ending worker before it (each worker's
  // first unlock fails, so the second ends after its answer as well).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    vorn::test::WriteFile(vorn::test::RegistryPath(), kDocsPaired);
    Answer a =
        Post(server, Fields("VORN.QEL.Server.Pair", "delete", {{"id", "c1"}, {"id_type", ""}}), server.Bearer());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Envelope(R"({"success":true,"data":null})")) << a.text;
    EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), kDocsReleased);
  }
  const int sem = semget(VORN_REGISTRY_LOCK_KEY, 1, 0);
  ASSERT_GE(sem, 0);
  int value = semctl(sem, 0, GETVAL);
  for (auto give_up = Clock::now() + std::chrono::seconds(10); value != 1 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    value = semctl(sem, 0, GETVAL);
  }
  EXPECT_EQ(value, 1) << "the worker that may hold the lock lives on";
}

}  // namespace

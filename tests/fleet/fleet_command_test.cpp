// vorn-webapi fleet as operators run it: the command, started over a lab of
// real servers (fleet_lab.h), each fault injected into one server, and what
// the console's routes then say of it: the server's state, whether the
// merged list is partial and which servers it lacks, and a release's
// outcome. Also: the merged list against each server's own "list", reloads
// of a bad inventory, `fleet check`, and the Prometheus routes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <set>
#include <thread>

#include "fleet_lab.h"

namespace vorn::test::fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The tests run the real command as a child process over an inventory directory and compare what
// its HTTP routes answer with what the lab's servers say themselves. Console owns that process:
// its constructor starts it and reads back its tokens, its destructor stops it, and because the
// port is fixed, one must be gone before the next starts. A test waits for the server states it
// needs before it reads or releases anything, since the console learns them by polling. The lab is
// shared by a suite, so releases and moved shares outlast a test, and ids are therefore read from
// the lab when needed.
constexpr int kConsolePort = 8443;  // in the test's own network namespace

std::string Str(long n) { return std::to_string(n); }

// One `vorn-webapi fleet` process over the inventory in `dir`.
class Console {
 public:
  // `extra` adds options; a --server-timeout among them replaces the 2 s.
  explicit Console(const std::string& dir, const std::vector<std::string>& extra = {}) : dir_(dir) {
    // The one-second refresh is what the waits below are sized by: the stale time is three of
    // these periods. The token files, control socket and logs lie in the test's own directory, so
    // only the port is shared between consoles.
    std::vector<std::string> argv = {HostPath(), "fleet", "--listen", "127.0.0.1:" + Str(kConsolePort),
                                     "--token-file", dir + "/console.token", "--read-only-token-file",
                                     dir + "/console.read-token", "--inventory", dir + "/inventory",
                                     "--refresh", "1", "--control-socket",
                                     dir + "/control", "--audit-log", dir + "/audit.log", "--log-file",
                                     dir + "/console.log"};
    // The default is added only when the caller gave none, so the option stands once in the
    // command line and nothing depends on how a repeated option is read.
    if (std::find(extra.begin(), extra.end(), "--server-timeout") == extra.end()) {
      argv.insert(argv.end(), {"--server-timeout", "2"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = vorn::test::StartWithOutput(argv, dir + "/console.out");
    // Running out of the 15 s is not reported here. The constructor then goes on, and the test's
    // own wait for a state is what fails.
    const auto until = std::chrono::steady_clock::now() + seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      // WNOHANG makes this a poll that also reaps a child that has ended. After that its pid may
      // be given to another process, so pid_ goes back to -1 and the destructor sends no signal; a
      // test can also tell from pid() that nothing runs.
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "the console ended: " << ReadFile(dir + "/console.out");
        return;
      }
      // Any HTTP answer means ready, even the 401 that a request without credentials gets. The
      // file test alone would not do: when a second console runs in the same directory, the token
      // files of the first are already there.
      if (FileExists(dir + "/console.token") && Client().Get("/fleet/v1/servers")) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    // The tokens are read only now, because on a first start the files appear while the console
    // comes up.
    token_ = FirstLine(dir + "/console.token");
    read_token_ = FirstLine(dir + "/console.read-token");
  }
  ~Console() {
    // The wait has no time limit and must stay: a console started next listens on the same port
    // and would fail to bind while this process lives.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status_, 0);
    }
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  pid_t pid() const { return pid_; }
  // Each call makes a client of its own, so a request in another thread shares no connection with
  // this one. The 30 s read timeout is above the longest server timeout used here, 8 s, so a hung
  // server shows as the console's answer and not as a client error.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", kConsolePort);
    c.set_read_timeout(30, 0);
    return c;
  }
  // The full credential. The login test takes the bare token out of this value by cutting the
  // seven characters of the scheme and its space.
  httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + token_}}; }
  httplib::Headers ReadOnly() const { return {{"Authorization", "Bearer " + read_token_}}; }
  const std::string& read_token() const { return read_token_; }

  // GET `path` with the read-only token; its JSON (null for none).
  Json::Value Get(const std::string& path, int* status = nullptr, std::string* etag = nullptr) const {
    auto r = Client().Get(path, ReadOnly());
    // ADD_FAILURE marks the test failed but lets it run on, so a polling caller can try again.
    // `status` and `etag` keep the values they had.
    if (!r) {
      ADD_FAILURE() << "no answer to " << path;
      return Json::Value();
    }
    if (status != nullptr) *status = r->status;
    if (etag != nullptr) *etag = r->get_header_value("ETag");
    // Null stands for every status but 200, and null reads on quietly: size 0, false, no rows. A
    // caller that must tell an error from an empty answer passes `status` or asserts a count.
    return r->status == 200 ? ParseJson(r->body) : Json::Value();
  }
  // Each server's entry of /fleet/v1/servers, by name.
  std::map<std::string, Json::Value> Servers() const {
    std::map<std::string, Json::Value> out;
    int status = 0;
    const Json::Value answer = Get("/fleet/v1/servers", &status);
    EXPECT_EQ(status, 200);
    for (const Json::Value& s : answer["servers"]) out[s["server"].asString()] = s;
    return out;
  }
  // Waits until server `name` is in `state`; false after `wait`.
  bool WaitState(const std::string& name, const std::string& state, milliseconds wait = seconds(20)) const {
    // For a state the server already has, this returns at the first poll, so true means the state
    // was seen once and not that it lasts. A name the console does not list reads as an empty
    // state and is waited for until time runs out.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (Servers()[name]["state"].asString() == state) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }
  // The number must match exactly, and servers in other states are ignored. With four servers of
  // which one has a wrong token, waiting for 3 current ones succeeds; waiting for 4 would run the
  // full 20 s and fail.
  bool WaitAll(const std::string& state, int servers) const {
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      // The map is kept in a local, because both iterators must come from the same one and each
      // call of Servers() fetches a new one.
      const auto all = Servers();
      if (static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& s) {
            return s.second["state"].asString() == state;
          })) == servers) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }
  // POST /fleet/v1/release of `body` with `headers`.
  httplib::Result Release(const Json::Value& body, const httplib::Headers& headers) const {
    // The raw result is returned, since callers check statuses such as 403 as well as bodies. It
    // is empty when no answer came, so it has to be tested before use.
    return Client().Post("/fleet/v1/release", headers, OneLineJson(body), "application/json");
  }

  // With an empty indentation the writer puts the whole document on one line. Public because a
  // test also uses it for the files it hands to the validator.
  static std::string OneLineJson(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
  }

 private:
  static std::string FirstLine(const std::string& path) {
    const std::string text = ReadFile(path);
    // Without a newline find gives npos and the whole text is taken. The line end must go, since
    // the token is put into a header value.
    return text.substr(0, text.find('\n'));
  }
  std::string dir_;
  // Positive only while there is a child to stop; -1 before the start and after it was seen to
  // end.
  pid_t pid_ = -1;
  int status_ = 0;
  std::string token_, read_token_;
};

// A request for a single item named by client id. An empty `view` asks for the release against the
// server's state now, with no check of what the operator saw; otherwise it is the ETag of a
// clients answer.
Json::Value ReleaseBody(const std::string& server, const std::string& id, const std::string& view, bool dry_run) {
  Json::Value body(Json::objectValue);
  Json::Value item(Json::objectValue);
  item["server"] = server;
  item["id"] = id;
  body["items"].append(item);
  body["id_type"] = "";
  body["view"] = view;
  body["dry_run"] = dry_run;
  return body;
}

// A null or absent list names nobody, so a false result also covers a field the answer does not
// have.
bool Names(const Json::Value& list, const std::string& name) {
  for (const Json::Value& v : list) {
    if (v.asString() == name) return true;
  }
  return false;
}

// Every (server, id, name, shares) of a list of clients, sorted; the
// shares sorted too.
using Row = std::tuple<std::string, std::string, std::string, std::vector<std::string>>;
// `server` is given for a server's own list, whose clients carry no server name; the merged list
// names it in each row. Sorting takes the order out of the comparison: shares photos, docs and
// docs, photos give equal rows. Rows are kept in a vector and not a set, so a client listed twice
// makes two lists unequal.
std::vector<Row> Rows(const Json::Value& clients, const std::string& server = "") {
  std::vector<Row> rows;
  for (const Json::Value& c : clients) {
    std::vector<std::string> shares;
    for (const Json::Value& s : c["additional"]["sync_shares"]) shares.push_back(s.asString());
    std::sort(shares.begin(), shares.end());
    rows.emplace_back(server.empty() ? c["server"].asString() : server, c["id"].asString(), c["name"].asString(),
                      shares);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A lab of four servers shared by the tests of one suite (a lab takes a
// few seconds to build); its serve answers 504 after 1 s, and keeps an
// audit journal in its own /run.
class FleetCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LabOptions options;
    options.servers = 4;
    options.seed.clients = 6;
    // The 1 s must stay below the console's 2 s server timeout. A server with stopped workers then
    // answers 504 itself, which the console can tell from a server that does not answer: degraded
    // and not unreachable.
    options.serve_options = {"--timeout", "1", "--audit-log", "/run/vorn-audit.log"};
    lab_ = new FleetLab(options);
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    // A lab that could not be built is noticed here, for each test: a fatal failure in SetUp keeps
    // the test body from running.
    ASSERT_TRUE(lab_->ok());
    dir_ = MakeTempDir();
    ASSERT_EQ(mkdir((dir_ + "/inventory").c_str(), 0755), 0);
  }
  // Replaces the whole inventory file. A running console goes on with what it has loaded until it
  // is told to reload.
  void Write(const std::vector<InventoryTarget>& targets) { WriteInventory(dir_ + "/inventory/fleet.json", targets); }

  static FleetLab* lab_;
  std::string dir_;
};
FleetLab* FleetCommandTest::lab_ = nullptr;

TEST_F(FleetCommandTest, MergedListIsTheUnionOfEachServersList) {
  lab_->WriteInventory(dir_ + "/inventory/fleet.json");
  Console console(dir_);
  // The comparison below holds only with all four current, since a server without data would lack
  // its rows and make the answer partial.
  ASSERT_TRUE(console.WaitAll("current", 4)) << console.Get("/fleet/v1/servers");
  // The limit of -1 asks for every row, where a page would make the union incomplete.
  const Json::Value merged = console.Get("/fleet/v1/clients?limit=-1");
  EXPECT_FALSE(merged["partial"].asBool());
  EXPECT_EQ(merged["missing"].size(), 0u);
  std::vector<Row> each;
  for (int i = 0; i < lab_->size(); ++i) {
    const Fetched f = lab_->server(i).List();
    ASSERT_EQ(f.status, 200);
    // Rows builds its own strings, so the loop holds no reference into the temporary that json()
    // returns; looping over that JSON directly would need it kept in a local first.
    for (Row& r : Rows(f.json()["data"]["clients"], lab_->server(i).name())) each.push_back(std::move(r));
  }
  std::sort(each.begin(), each.end());
  EXPECT_EQ(Rows(merged["clients"]), each);
  EXPECT_EQ(merged["total"].asUInt(), each.size());
  // A page, a label filter and a search are taken from the same rows.
  const Json::Value page = console.Get("/fleet/v1/clients?server=s2&server=s3&sort_by=id&offset=1&limit=2");
  ASSERT_EQ(page["clients"].size(), 2u);
  EXPECT_EQ(page["clients"][0]["server"].asString() <= "s3", true);
  // A limit of 0 returns no rows but still the total, which is counted over all that match the
  // filter. Index 3 is s4.
  const Json::Value count = console.Get("/fleet/v1/clients?label.server=s4&limit=0");
  EXPECT_EQ(count["total"].asUInt(), lab_->server(3).ClientIds().size());
}

// One injected fault of server s2 (index 1), and what the console then
// says of s2: its state, whether its clients are missing or shown stale,
// and the outcome of releasing one of them with the view the operator saw.
struct FaultRow {
  const char* name;
  // Before the console starts: the inventory's targets may be altered.
  std::function<void(FleetLab&, std::vector<InventoryTarget>&)> before;
  // Once s2 was current: the fault itself (null: none).
  std::function<void(FleetLab&)> fault;
  // Waited for before anything is read. Every state but "current" also means that the merged list
  // is partial.
  const char* state;
  bool missing;  // s2 in "missing" (no data); otherwise in "stale" unless current
  // After the view was read and before the release.
  std::function<void(FleetLab&, const Console&)> between;
  // Rows that expect released, failed or unknown need a real request: a dry run sends no delete
  // and would say would_release in place of released. It also leaves the shared lab as it was.
  bool dry_run;
  const char* outcome;
  // Run after the console has ended. A row that stops s2 or cuts its link has to set it, because
  // later rows start a new console on the same lab and first wait for s2 to be current.
  std::function<void(FleetLab&)> undo;
};

TEST_F(FleetCommandTest, EachFaultShowsAsTheServersStateAndOutcome) {
  const FaultRow rows[] = {
      {"no fault", nullptr, nullptr, "current", false, nullptr, false, "released", nullptr},
      {"link down, no route", nullptr, [](FleetLab& l) { l.server(1).LinkDown(FleetServer::Link::kNoRoute); },
       "unreachable", false, nullptr, true, "refused", [](FleetLab& l) { l.server(1).LinkUp(); }},
      {"link down before any data, packets lost",
       [](FleetLab& l, std::vector<InventoryTarget>&) { l.server(1).LinkDown(FleetServer::Link::kSilent); }, nullptr,
       "unreachable", true, nullptr, true, "refused", [](FleetLab& l) { l.server(1).LinkUp(); }},
      {"front end stopped", nullptr, [](FleetLab& l) { l.server(1).StopFrontEnd(); }, "unreachable", false, nullptr,
       true, "refused", [](FleetLab& l) { l.server(1).ContinueFrontEnd(); }},
      // The registry unchanged, the front end answers the 304s itself; the
      // delete waits for a worker, answered 504, and nothing can read back.
      {"workers stopped", nullptr, [](FleetLab& l) { l.server(1).StopWorkers(); }, "current", false, nullptr, false,
       "unknown", [](FleetLab& l) { l.server(1).ContinueWorkers(); }},
      // A change needs a full answer, which needs a worker: 504s while
      // the 304s of before came.
      {"workers stopped, registry changed", nullptr,
       [](FleetLab& l) {
         // The workers stop before the share moves. The other way round, a refresh in between
         // could fetch the changed list in full, and s2 would stay current with new data.
         l.server(1).StopWorkers();
         l.server(1).MoveShare(l.server(1).clients()[0].id, l.server(1).clients()[1].id);
       },
       "degraded", false, nullptr, true, "refused", [](FleetLab& l) { l.server(1).ContinueWorkers(); }},
      {"wrong read-only token",
       [](FleetLab& l, std::vector<InventoryTarget>& t) { t[1].read_token_file = l.wrong_token_file(); }, nullptr,
       "unauthorized", true, nullptr, true, "refused", nullptr},
      // The inventory refuses a server's read-only token as its full token;
      // another server's read-only token is refused by the server.
      {"another server's read-only token as the full token",
       [](FleetLab& l, std::vector<InventoryTarget>& t) { t[1].token_file = l.server(0).read_token_file(); }, nullptr,
       "current", false, nullptr, false, "failed", nullptr},
      {"wrong CA", [](FleetLab& l, std::vector<InventoryTarget>& t) { t[1].ca_file = l.stranger_ca_file(); }, nullptr,
       "unreachable", true, nullptr, true, "refused", nullptr},
      // Over TLS, bytes that are no TLS fail the handshake.
      {"answering garbage", nullptr, [](FleetLab& l) { l.server(1).AnswerGarbage(); }, "unreachable", false, nullptr,
       true, "refused", [](FleetLab& l) { l.server(1).Restart(); }},
      // A restart ends the server's tags, not its clients: the view holds.
      {"restarted between the view and the release", nullptr, nullptr, "current", false,
       [](FleetLab& l, const Console& c) {
         // The restart is complete and s2 current before the release is sent, so the outcome tests
         // the view and not a server that is still coming up.
         l.server(1).Restart();
         EXPECT_TRUE(c.WaitState("s2", "current"));
       },
       false, "released", nullptr},
      {"a share moved between the view and the release", nullptr, nullptr, "current", false,
       [](FleetLab& l, const Console&) {
         // s2 stays current here and only its clients differ. The refusal therefore comes from the
         // view tag, which was read before the move and no longer fits s2's list.
         l.server(1).MoveShare(l.server(1).clients()[0].id, l.server(1).clients()[1].id);
         std::this_thread::sleep_for(milliseconds(2500));  // the console's refresh sees it
       },
       false, "refused", nullptr},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken afresh for each row, so a wrong token or CA of one row is not in the inventory of the
    // next.
    std::vector<InventoryTarget> targets = lab_->Targets();
    // Must come before Write, which stores the altered targets. A link cut here is down before the
    // first poll, so s2 never gives data and is missing, where a later fault leaves it stale.
    if (row.before) row.before(*lab_, targets);
    Write(targets);
    {
      // The inner block ends this console before the fault is undone and before the next row
      // starts one on the same port and directory.
      Console console(dir_);
      ASSERT_GT(console.pid(), 0);
      if (row.fault) {
        // Without this wait the fault could strike before the first answer, and s2 would be listed
        // as missing although the row expects its old clients.
        ASSERT_TRUE(console.WaitState("s2", "current"));
        row.fault(*lab_);
      }
      EXPECT_TRUE(console.WaitState("s2", row.state)) << console.Servers()["s2"];
      EXPECT_TRUE(console.WaitState("s1", "current"));
      std::string view;
      // The ETag kept in `view` is read once the state has settled and before `between` runs, as
      // an operator would have looked at the page first.
      const Json::Value merged = console.Get("/fleet/v1/clients?limit=-1", nullptr, &view);
      EXPECT_EQ(merged["partial"].asBool(), std::string(row.state) != "current") << merged;
      // The three fields go together. Unreachable after data gives partial and stale; a wrong
      // token from the start gives partial and missing; current gives none of them.
      EXPECT_EQ(Names(merged["missing"], "s2"), row.missing) << merged["missing"];
      EXPECT_EQ(Names(merged["stale"], "s2"), !row.missing && std::string(row.state) != "current");
      // The client released: one that s2's own registry pairs.
      std::string id = lab_->server(1).clients().back().id;
      // When s2 has rows, the last one is taken, which is a client the console really shows. When
      // s2 is missing the loop finds none and the id from the lab is used, so that there is still
      // something to refuse.
      for (const Json::Value& c : merged["clients"]) {
        if (c["server"] == "s2") {
          EXPECT_EQ(c["stale"].asBool(), std::string(row.state) != "current");
          id = c["id"].asString();
        }
      }
      if (row.between) row.between(*lab_, console);
      auto r = console.Release(ReleaseBody("s2", id, view, row.dry_run), console.Bearer());
      ASSERT_TRUE(r);
      // A refusal or failure is reported per item inside a 200 answer; the status speaks only for
      // the request as a whole.
      ASSERT_EQ(r->status, 200) << r->body;
      const Json::Value answer = ParseJson(r->body);
      ASSERT_EQ(answer["items"].size(), 1u);
      EXPECT_EQ(answer["items"][0]["outcome"].asString(), row.outcome) << answer;
      if (std::string(row.outcome) == "released") {
        // s2 is asked directly, because the console's own copy drops a released client at once and
        // would prove nothing. The quotes around the id keep it from matching inside a longer one.
        const Fetched f = lab_->server(1).List();
        EXPECT_EQ(f.body.find("\"" + id + "\""), std::string::npos) << "still listed by s2 itself";
      }
    }
    if (row.undo) row.undo(*lab_);
  }
}

// A round that waits on a hung server past the stale time (3 periods of
// 1 s, the server's deadline 8 s) must not leave what it has not confirmed
// shown current: the states move on with time between rounds.
TEST_F(FleetCommandTest, DataTheConsoleCannotConfirmInTimeIsShownStale) {
  lab_->WriteInventory(dir_ + "/inventory/fleet.json");
  // With the usual 2 s the request would fail before the stale time of 3 s is reached, and s2
  // would go from current straight to unreachable.
  Console console(dir_, {"--server-timeout", "8"});
  ASSERT_TRUE(console.WaitAll("current", 4)) << console.Get("/fleet/v1/servers");
  lab_->server(1).StopFrontEnd();
  // The wait of 7 s lies between the two limits: s2 turns stale after about 3 s without
  // confirmation, and its hung request would end it as unreachable only after 8 s.
  EXPECT_TRUE(console.WaitState("s2", "stale", seconds(7))) << console.Servers()["s2"];
  EXPECT_FALSE(console.Servers()["s2"]["can_release"].asBool());
  std::string view;
  const Json::Value merged = console.Get("/fleet/v1/clients?limit=-1", nullptr, &view);
  EXPECT_TRUE(merged["partial"].asBool());
  EXPECT_TRUE(Names(merged["stale"], "s2")) << merged["stale"];
  EXPECT_FALSE(Names(merged["missing"], "s2"));
  const std::string id = lab_->server(1).clients().front().id;
  // Being stale does not by itself refuse a release that carries a view, since the console first
  // asks the server whether the view still holds. Here the stopped front end cannot answer that.
  auto r = console.Release(ReleaseBody("s2", id, view, false), console.Bearer());
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseJson(r->body)["items"][0]["outcome"].asString(), "refused") << r->body;
  lab_->server(1).ContinueFrontEnd();
  EXPECT_TRUE(console.WaitState("s2", "current"));
  // Checked only after s2 runs again: a delete that had been sent to the stopped server would take
  // effect then, and an earlier look would miss it.
  EXPECT_NE(lab_->server(1).List().body.find("\"" + id + "\""), std::string::npos) << "released by a stale view";
}

TEST_F(FleetCommandTest, ReleaseNeedsTheFullCredentialAndTheSameOrigin) {
  lab_->WriteInventory(dir_ + "/inventory/fleet.json");
  Console console(dir_);
  ASSERT_TRUE(console.WaitAll("current", 4)) << console.Get("/fleet/v1/servers");
  const std::string id = lab_->server(2).clients().front().id;
  // The view is empty so that the refusal cannot come from a view that changed; only the
  // credential is left as its cause. Index 2 is s3.
  auto read_only = console.Release(ReleaseBody("s3", id, "", false), console.ReadOnly());
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->status, 403);
  EXPECT_EQ(ParseJson(read_only->body)["error"]["code"].asInt(), 107);
  // A session cookie from another site.
  auto login = console.Client().Get("/?token=" + console.Bearer().begin()->second.substr(7));
  ASSERT_TRUE(login);
  const std::string cookie = login->get_header_value("Set-Cookie");
  ASSERT_FALSE(cookie.empty());
  // Only the name and value before the first semicolon go back, as a browser sends them; the rest
  // are attributes. A browser attaches a cookie whichever page makes the request, so the Origin
  // header has to tell a foreign one.
  auto cross = console.Release(ReleaseBody("s3", id, "", false),
                               {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"Origin", "http://x.example"}});
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  // Refused even with the full credential. An HTML form on another site can send text/plain
  // without asking first, but not application/json.
  auto not_json = console.Client().Post("/fleet/v1/release", console.Bearer(), "items=s3", "text/plain");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 415);
  // None of these reached a server.
  EXPECT_NE(lab_->server(2).List().body.find("\"" + id + "\""), std::string::npos);
}

TEST_F(FleetCommandTest, PrometheusScrapesEveryServerThroughTheConsole) {
  lab_->WriteInventory(dir_ + "/inventory/fleet.json");
  Console console(dir_);
  ASSERT_TRUE(console.WaitAll("current", 4)) << console.Get("/fleet/v1/servers");
  const Json::Value groups = console.Get("/fleet/v1/sd");
  ASSERT_EQ(groups.size(), 4u);
  for (const Json::Value& g : groups) {
    SCOPED_TRACE(g["labels"]["server"].asString());
    // Every target is the console itself. Which server is meant stands only in the path label,
    // which Prometheus uses in place of its default path.
    EXPECT_EQ(g["targets"][0].asString(), "127.0.0.1:" + Str(kConsolePort));
    const std::string path = g["labels"]["__metrics_path__"].asString();
    EXPECT_EQ(path, "/fleet/v1/metrics/" + g["labels"]["server"].asString());
    auto relayed = console.Client().Get(path, console.ReadOnly());
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 200);
    EXPECT_NE(relayed->body.find("vorn_webapi_requests_total"), std::string::npos);
  }
  // A name not in the inventory is 404; a known server that does not answer is 502, as s4 shows
  // below.
  auto unknown = console.Client().Get("/fleet/v1/metrics/nas9", console.ReadOnly());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // A relay waiting on a hung server holds no other server's relay.
  lab_->server(3).StopFrontEnd();
  // 0 means still waiting and -1 that no answer came. Atomic, since the other thread writes it
  // while this one reads.
  std::atomic<int> hung_status{0};
  std::thread hung([&] {
    auto r = console.Client().Get("/fleet/v1/metrics/s4", console.ReadOnly());
    hung_status = r ? r->status : -1;
  });
  // Gives the hung relay time to reach the console first. It must stay well below the 2 s server
  // timeout, or that relay would already be over when s1 is asked.
  std::this_thread::sleep_for(milliseconds(300));
  auto other = console.Client().Get("/fleet/v1/metrics/s1", console.ReadOnly());
  // Still 0 after s1's answer shows that the two ran side by side. Had s1 queued behind s4, the
  // 502 would have been stored by now.
  EXPECT_EQ(hung_status.load(), 0) << "s1's relay waited for the hung server's";
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  // Joined before s4 continues, because a front end that woke within the timeout would answer and
  // the relay would give 200.
  hung.join();
  lab_->server(3).ContinueFrontEnd();
  EXPECT_EQ(hung_status.load(), 502);
  auto own = console.Client().Get("/metrics", console.ReadOnly());
  ASSERT_TRUE(own);
  EXPECT_NE(own->body.find("vorn_fleet_servers{state=\"current\"} 4"), std::string::npos) << own->body;
  // The one failure is s4's relay; the 404 for the unknown name is not counted.
  EXPECT_NE(own->body.find("vorn_fleet_reads_total{read=\"metrics_failed\"} 1"), std::string::npos);
}

TEST_F(FleetCommandTest, ActivityMergesTheServersJournalsAndSaysWhoIsMissing) {
  std::vector<InventoryTarget> targets = lab_->Targets();
  targets[3].read_token_file = lab_->wrong_token_file();
  Write(targets);
  Console console(dir_);
  ASSERT_TRUE(console.WaitAll("current", 3)) << console.Get("/fleet/v1/servers");
  std::string view;
  const Json::Value merged = console.Get("/fleet/v1/clients?server=s1", nullptr, &view);
  ASSERT_GT(merged["clients"].size(), 0u);
  const std::string id = merged["clients"][0]["id"].asString();
  // The release comes before the activity is read, as it is what puts the delete into s1's
  // journal. The view came from a list filtered to s1 and still serves for an item of s1.
  auto r = console.Release(ReleaseBody("s1", id, view, false), console.Bearer());
  ASSERT_TRUE(r);
  ASSERT_EQ(ParseJson(r->body)["items"][0]["outcome"].asString(), "released") << r->body;
  const Json::Value activity = console.Get("/fleet/v1/activity?limit=20");
  EXPECT_TRUE(activity["partial"].asBool());
  EXPECT_TRUE(Names(activity["missing"], "s4"));
  bool found = false;
  // Times are compared as text, so the first bound has to sort after any entry: "9" is above every
  // string that begins with a lower digit.
  std::string newer = "9";
  for (const Json::Value& e : activity["entries"]) {
    EXPECT_LE(e["time"].asString(), newer) << "newest first";
    newer = e["time"].asString();
    if (e["server"] == "s1" && e["method"] == "delete" && Names(e["ids"], id)) {
      found = true;
      // The server's line names the console and the operator that asked.
      EXPECT_FALSE(e["console"].asString().empty()) << e;
      // rfind from position 0 equal to 0 is a test for the prefix, so whatever follows the
      // credential's kind is left open.
      EXPECT_EQ(e["operator"].asString().rfind("token", 0), 0u) << e;
    }
  }
  EXPECT_TRUE(found) << activity;
  // The console's own journal names the release and its outcome.
  const Json::Value own = console.Get("/webapi/audit?limit=5");
  ASSERT_GT(own["data"]["entries"].size(), 0u);
  // The newest entry comes first, and the reads made since the release have not pushed it down.
  const Json::Value& line = own["data"]["entries"][0];
  EXPECT_EQ(line["method"].asString(), "release");
  EXPECT_EQ(line["items"][0]["outcome"].asString(), "released");
  EXPECT_EQ(line["credential"].asString(), "token");
}

TEST_F(FleetCommandTest, ClientsHaveATagAndAnswer304WhileTheViewHolds) {
  lab_->WriteInventory(dir_ + "/inventory/fleet.json");
  Console console(dir_);
  ASSERT_TRUE(console.WaitAll("current", 4)) << console.Get("/fleet/v1/servers");
  std::string tag;
  console.Get("/fleet/v1/clients?sort_by=name", nullptr, &tag);
  ASSERT_FALSE(tag.empty());
  httplib::Headers conditional = console.ReadOnly();
  conditional.emplace("If-None-Match", tag);
  // The console may have refreshed since the tag was given; a refresh that finds nothing new must
  // leave the tag as it is.
  auto same = console.Client().Get("/fleet/v1/clients?sort_by=name", conditional);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  // The same tag under another sort order gets a full answer, because a tag belongs to the query
  // it was given for.
  auto other_query = console.Client().Get("/fleet/v1/clients?sort_by=id", conditional);
  ASSERT_TRUE(other_query);
  EXPECT_EQ(other_query->status, 200);
  lab_->server(0).MoveShare(lab_->server(0).clients()[0].id, lab_->server(0).clients()[1].id);
  // The next refresh (every second) takes the change: the old tag no longer holds.
  int status = 0;
  // Polls for up to 10 s with the old tag: 304 while the console still has the old list, 200 once
  // it has taken the moved share.
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    auto changed = console.Client().Get("/fleet/v1/clients?sort_by=name", conditional);
    ASSERT_TRUE(changed);
    status = changed->status;
  }
  EXPECT_EQ(status, 200);
}

TEST_F(FleetCommandTest, AReloadOfABadInventoryKeepsTheOld) {
  lab_->WriteInventory(dir_ + "/inventory/fleet.json");
  Console console(dir_);
  ASSERT_TRUE(console.WaitAll("current", 4)) << console.Get("/fleet/v1/servers");
  // A second file naming s1 again, and an entry without its token label.
  WriteFile(dir_ + "/inventory/more.json",
            R"([{"targets": ["10.77.1.2:5443"], "labels": {"server": "s1", "__vorn_read_token_file": ")" +
                lab_->server(0).read_token_file() + R"("}}, {"targets": ["10.0.0.9:1"], "labels": {"server": "x"}}])");
  // The control socket brings the result back to the caller, so the errors are on its stderr.
  // Entries are counted from 1.
  const RunResult bad = vorn::test::Run({HostPath(), "reload", "--control-socket", dir_ + "/control"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("more.json: entry 2"), std::string::npos) << bad.err;
  ASSERT_EQ(kill(console.pid(), SIGHUP), 0);
  // A signal gives no reply, so the reload gets half a second and its errors are looked up in the
  // log.
  std::this_thread::sleep_for(milliseconds(500));
  // Four servers and not five: the entries that load are not taken either when another entry of
  // the inventory is bad.
  EXPECT_EQ(console.Servers().size(), 4u);
  EXPECT_TRUE(console.WaitAll("current", 4));
  const std::string log = ReadFile(dir_ + "/console.log");
  // Both bad entries are logged, so loading does not stop at the first error.
  EXPECT_NE(log.find("more.json: entry 1"), std::string::npos) << log;
  EXPECT_NE(log.find("more.json: entry 2"), std::string::npos);
  // A good one is taken whole: s4 gone, the others keep their data.
  ASSERT_EQ(unlink((dir_ + "/inventory/more.json").c_str()), 0);
  std::vector<InventoryTarget> three = lab_->Targets();
  three.pop_back();
  Write(three);
  const RunResult good = vorn::test::Run({HostPath(), "reload", "--control-socket", dir_ + "/control"});
  EXPECT_EQ(good.status, 0) << good.err;
  // Read without waiting, since the command returns once the inventory is taken. That s1 is
  // current at this moment shows its data was kept and not fetched anew.
  const auto servers = console.Servers();
  EXPECT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers.count("s4"), 0u);
  EXPECT_EQ(servers.at("s1")["state"].asString(), "current");
}

TEST_F(FleetCommandTest, CheckAndProbeExitStatuses) {
  const std::string inventory = dir_ + "/inventory";
  lab_->WriteInventory(inventory + "/fleet.json");
  // Each row is one run of the check. The pair with another server's token shows what probing
  // adds: the same inventory ends with 0 unprobed, since the file alone looks valid, and with 1
  // when s3 itself is asked.
  struct {
    const char* name;
    std::function<void(std::vector<InventoryTarget>&)> alter;
    bool probe;
    int status;
    const char* says;
  } rows[] = {
      {"valid", nullptr, false, 0, "4 server(s), ok"},
      {"valid, probed", nullptr, true, 0, "4 server(s), ok"},
      {"the read-only token as the full token",
       [&](std::vector<InventoryTarget>& t) { t[2].token_file = t[2].read_token_file; }, false, 1, "the same token"},
      // Only a probe tells a full token that the server does not take.
      {"another server's token, probed", [&](std::vector<InventoryTarget>& t) { t[2].token_file = t[0].token_file; },
       true, 1, "s3"},
      {"another server's token, not probed",
       [&](std::vector<InventoryTarget>& t) { t[2].token_file = t[0].token_file; }, false, 0, "4 server(s), ok"},
      {"a missing token file", [&](std::vector<InventoryTarget>& t) { t[1].read_token_file = "/nonexistent"; },
       false, 1, "fleet.json: entry 2"},
      {"a server unreachable, probed", [&](std::vector<InventoryTarget>& t) { t[0].target = "10.77.1.2:9"; }, true,
       1, "s1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<InventoryTarget> targets = lab_->Targets();
    if (row.alter) row.alter(targets);
    Write(targets);
    // No console runs in this test: the check reads the inventory by itself, and contacts the
    // servers only when told to probe.
    std::vector<std::string> argv = {HostPath(), "fleet", "check", "--inventory", inventory};
    if (row.probe) argv.push_back("--probe");
    const RunResult r = vorn::test::Run(argv);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.out << r.err;
  }
}

TEST_F(FleetCommandTest, AConsoleWithABadInventoryDoesNotStart) {
  // The entry has a target but no labels, so neither a server name nor a token file.
  WriteFile(dir_ + "/inventory/fleet.json", "[{\"targets\": [\"10.77.1.2:5443\"]}]");
  const RunResult r = vorn::test::Run({HostPath(), "fleet", "--listen", "127.0.0.1:0", "--token-file", dir_ + "/t", "--inventory",
                           dir_ + "/inventory"});
  // Differs from the 1 with which check and reload report a bad inventory. Run returns only when
  // the process ends, so a console that started after all would never get this far.
  EXPECT_EQ(r.status, 78);
  EXPECT_NE(r.err.find("fleet.json: entry 1"), std::string::npos) << r.err;
}

// The console's answers, checked against the description it serves
// (tests/host/openapi_check.py, a JSON Schema validator).
TEST_F(FleetCommandTest, AnswersAreAsTheDescriptionSays) {
  std::vector<InventoryTarget> targets = lab_->Targets();
  // One server with a wrong token supplies the failing answers too: the clients list is partial,
  // and the relay to s3 gives 502.
  targets[2].read_token_file = lab_->wrong_token_file();
  Write(targets);
  Console console(dir_);
  ASSERT_TRUE(console.WaitAll("current", 3)) << console.Get("/fleet/v1/servers");
  Json::Value answers(Json::arrayValue);
  // `path` is the path as the description writes it, so a request to the metrics of s3 is filed
  // under the one with {server}. An ASSERT in here leaves only the lambda: the answer is not
  // recorded, and the test goes on to the next.
  const auto add = [&](const std::string& name, const std::string& path, const std::string& verb,
                       const httplib::Result& r, int status) {
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, status) << name << ": " << r->body;
    Json::Value a;
    a["name"] = name;
    a["path"] = path;
    a["verb"] = verb;
    a["status"] = r->status;
    const std::string type = r->get_header_value("Content-Type");
    // The parameters are cut off, so "application/json; charset=utf-8" is compared as
    // "application/json". Only then is a body recorded; a 304 or metrics text has none to
    // validate.
    a["type"] = type.substr(0, type.find(';'));
    if (a["type"] == "application/json") a["body"] = ParseJson(r->body);
    answers.append(a);
  };
  httplib::Client c = console.Client();
  const httplib::Headers ro = console.ReadOnly(), full = console.Bearer();
  add("servers", "/fleet/v1/servers", "get", c.Get("/fleet/v1/servers", ro), 200);
  add("servers, 401", "/fleet/v1/servers", "get", c.Get("/fleet/v1/servers"), 401);
  auto page = c.Get("/fleet/v1/clients?sort_by=name&limit=5", ro);
  add("clients, partial", "/fleet/v1/clients", "get", page, 200);
  httplib::Headers conditional = ro;
  // The query sent with this tag has to be the same as the first, or the answer would be 200 and
  // not 304.
  conditional.emplace("If-None-Match", page->get_header_value("ETag"));
  add("clients, 304", "/fleet/v1/clients", "get", c.Get("/fleet/v1/clients?sort_by=name&limit=5", conditional), 304);
  add("clients, count", "/fleet/v1/clients", "get", c.Get("/fleet/v1/clients?limit=0", ro), 200);
  add("clients, 400", "/fleet/v1/clients", "get", c.Get("/fleet/v1/clients?offset=-1", ro), 400);
  // A dry run, so that the 200 case leaves the lab's clients alone. The same body goes out again
  // with the read-only token and as text/plain, so only the credential or the type can cause those
  // refusals.
  const std::string body = Console::OneLineJson(
      ReleaseBody("s1", lab_->server(0).clients().front().id, page->get_header_value("ETag"), true));
  add("release, dry run", "/fleet/v1/release", "post", c.Post("/fleet/v1/release", full, body, "application/json"),
      200);
  add("release, 403", "/fleet/v1/release", "post", c.Post("/fleet/v1/release", ro, body, "application/json"), 403);
  add("release, 400", "/fleet/v1/release", "post", c.Post("/fleet/v1/release", full, "{\"items\": []}", "application/json"),
      400);
  add("release, 415", "/fleet/v1/release", "post", c.Post("/fleet/v1/release", full, body, "text/plain"), 415);
  add("activity", "/fleet/v1/activity", "get", c.Get("/fleet/v1/activity?limit=5", ro), 200);
  add("activity, 400", "/fleet/v1/activity", "get", c.Get("/fleet/v1/activity?limit=0", ro), 400);
  add("sd", "/fleet/v1/sd", "get", c.Get("/fleet/v1/sd", ro), 200);
  add("relay", "/fleet/v1/metrics/{server}", "get", c.Get("/fleet/v1/metrics/s1", ro), 200);
  add("relay, 404", "/fleet/v1/metrics/{server}", "get", c.Get("/fleet/v1/metrics/nas9", ro), 404);
  add("relay, 502", "/fleet/v1/metrics/{server}", "get", c.Get("/fleet/v1/metrics/s3", ro), 502);
  // Asked without credentials, which this route does not need.
  auto description = c.Get("/webapi/openapi.json");
  ASSERT_TRUE(description);
  ASSERT_EQ(description->status, 200);
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/openapi.json", description->body);
  WriteFile(dir + "/answers.json", Console::OneLineJson(answers));
  const RunResult check =
      vorn::test::Run({"/usr/bin/python3", std::string(QEL_SOURCE_DIR) + "/tests/host/openapi_check.py",
                       dir + "/openapi.json", dir + "/answers.json", std::string(QEL_SOURCE_DIR) + "/web/errors.json"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The same ids on every server, under names that are not UTF-8.
class FleetSameIdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LabOptions options;
    options.servers = 3;
    options.seed.same_ids = true;
    options.seed.non_utf8_names = true;
    lab_ = new FleetLab(options);
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  static FleetLab* lab_;
};
FleetLab* FleetSameIdsTest::lab_ = nullptr;

TEST_F(FleetSameIdsTest, EachServersClientsStayItsOwn) {
  ASSERT_TRUE(lab_->ok());
  const std::string dir = MakeTempDir();
  ASSERT_EQ(mkdir((dir + "/inventory").c_str(), 0755), 0);
  lab_->WriteInventory(dir + "/inventory/fleet.json");
  Console console(dir);
  ASSERT_TRUE(console.WaitAll("current", 3)) << console.Get("/fleet/v1/servers");
  // The raw text is kept beside the parsed list, because the escapes checked below are gone once
  // it is parsed.
  auto text = console.Client().Get("/fleet/v1/clients?limit=-1", console.ReadOnly());
  ASSERT_TRUE(text);
  const Json::Value merged = ParseJson(text->body);
  std::vector<Row> each;
  for (int i = 0; i < lab_->size(); ++i) {
    const Fetched f = lab_->server(i).List();
    // The names' bytes as the server writes them.
    for (Row& r : Rows(f.json()["data"]["clients"], lab_->server(i).name())) each.push_back(std::move(r));
  }
  std::sort(each.begin(), each.end());
  EXPECT_EQ(Rows(merged["clients"]), each);
  EXPECT_NE(text->body.find("\\udc"), std::string::npos) << "names not UTF-8 are written as the servers write them";
  // Releasing (s1, c0001) leaves c0001 on the others.
  const std::string id = lab_->server(0).clients().front().id;
  // With the same ids on all three servers, only the pair of server and id says which client is
  // meant; a release by id alone would reach the others too.
  auto r = console.Release(ReleaseBody("s1", id, "", false), console.Bearer());
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseJson(r->body)["items"][0]["outcome"].asString(), "released") << r->body;
  EXPECT_EQ(lab_->server(0).List().body.find("\"" + id + "\""), std::string::npos);
  for (int i = 1; i < lab_->size(); ++i) EXPECT_NE(lab_->server(i).List().body.find("\"" + id + "\""), std::string::npos);
}

}  // namespace
}  // namespace vorn::test::fleet

// vorn-webapi serve on SIGHUP and on vorn-webapi reload (the token file, the
// TLS files and the log file read again, the server never stopping), what it
// tells a service manager, and its log file.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_fixture.h"

namespace {

using namespace vorn::test;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sends SIGHUP and waits until `log()` shows one more line that starts with
// "serve: reload"; the text of that log.
std::string Reload(const Server& server, const std::function<std::string()>& log) {
  const size_t before = Count(log(), "serve: reload");
  kill(server.pid(), SIGHUP);
  for (auto give_up = Clock::now() + std::chrono::seconds(20); Clock::now() < give_up;) {
    std::string text = log();
    if (Count(text, "serve: reload") > before) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no reload line after SIGHUP: " << log();
  return log();
}

int EchoStatus(const Server& server, const httplib::Headers& headers) {
  return Get(server, Fields("Test.Echo", "echo"), headers).status;
}

httplib::Headers CookieFrom(const Server& server, const std::string& cookie) {
  return {{"Cookie", cookie}, {"Origin", server.origin()}};
}

// A self-signed certificate named `name`, at `cert` and `key`.
void MakeCertificate(const std::string& name, const std::string& cert, const std::string& key) {
  const std::string dir = vorn::test::MakeTempDir();
  const TlsFiles made = MakeSelfSignedCertificate(dir, name);
  ASSERT_EQ(rename(made.cert.c_str(), cert.c_str()), 0);
  ASSERT_EQ(rename(made.key.c_str(), key.c_str()), 0);
}

// The subject of the certificate that a new TLS connection to `port` meets.
std::string PresentedSubject(int port) {
  return RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " </dev/null 2>/dev/null | openssl x509 -noout -subject");
}

std::string HttpsEcho(int port, const std::string& token) {
  return RunCommand("curl -sk -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token +
                    "' 'https://127.0.0.1:" + std::to_string(port) + "/webapi/entry.cgi?api=Test.Echo&version=1&method=echo'");
}

TEST(ServeReloadTest, SighupTakesANewTokenEndsOldSessionsAndStopsNothing) {
  Server server;
  ASSERT_TRUE(server.running());
  auto err = [&server] { return server.err(); };
  const std::string old_token = server.token();
  const std::string cookie = LogIn(server);

  // The same token: sessions stay. SIGHUP to the zygote and a worker too (as
  // a signal to the whole service would reach them) ends none of them.
  const std::vector<pid_t> zygote = ChildrenOf(server.pid());
  ASSERT_EQ(zygote.size(), 1u);
  const std::vector<pid_t> workers = ChildrenOf(zygote[0]);
  ASSERT_FALSE(workers.empty());
  kill(zygote[0], SIGHUP);
  kill(workers[0], SIGHUP);
  EXPECT_NE(Reload(server, err).find("serve: reloaded on SIGHUP: token unchanged"), std::string::npos);
  EXPECT_EQ(EchoStatus(server, CookieFrom(server, cookie)), 200);
  EXPECT_EQ(ChildrenOf(server.pid()), zygote);
  EXPECT_EQ(ChildrenOf(zygote[0]), workers);

  // A new token: the old one and its sessions are refused, the new one works.
  vorn::test::WriteFile(server.token_file(), "rotated-token\n", 0600);
  EXPECT_NE(Reload(server, err).find("serve: reloaded on SIGHUP: new token, every session ended"), std::string::npos);
  EXPECT_EQ(EchoStatus(server, {{"Authorization", "Bearer " + old_token}}), 401);
  EXPECT_EQ(EchoStatus(server, CookieFrom(server, cookie)), 401);
  EXPECT_EQ(EchoStatus(server, {{"Authorization", "Bearer rotated-token"}}), 200);
  EXPECT_EQ(Take(server.Client().Get("/?token=rotated-token")).status, 303);
  EXPECT_EQ(Take(server.Client().Get("/?token=" + old_token)).status, 401);

  // A removed token file: a new random token, in a new private file.
  ASSERT_EQ(unlink(server.token_file().c_str()), 0);
  Reload(server, err);
  std::string made = vorn::test::ReadFile(server.token_file());
  made = made.substr(0, made.find('\n'));
  struct stat st;
  ASSERT_EQ(stat(server.token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_GE(made.size(), 43u);
  EXPECT_EQ(EchoStatus(server, {{"Authorization", "Bearer " + made}}), 200);
  EXPECT_EQ(EchoStatus(server, {{"Authorization", "Bearer rotated-token"}}), 401);

  EXPECT_EQ(kill(server.pid(), 0), 0);
  EXPECT_EQ(server.err().find(made), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

// The cookie of a login with `token` through the login URL.
std::string SessionOf(const Server& server, const std::string& token) {
  Answer a = Take(server.Client().Get("/?token=" + token));
  EXPECT_EQ(a.status, 303);
  for (const auto& [name, value] : a.headers) {
    if (name == "Set-Cookie") return value.substr(0, value.find(';'));
  }
  return "";
}

// A new read-only token ends the read-only sessions only; a read-only
// token file made equal to the token is a failed reload that changes
// nothing.
// Each console has a named token of its own in the token directory: it
// calls as the token does (not by a login), the audit lines name it, and a
// reload revokes the one whose file is gone while the others serve on.
TEST(ServeReloadTest, NamedTokensAreRevokedEachAloneByAReload) {
  const std::string dir = vorn::test::MakeTempDir();
  const std::string tokens = dir + "/tokens";
  ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
  vorn::test::WriteFile(tokens + "/console-a", "console-a-token-0123456789\n", 0600);
  vorn::test::WriteFile(tokens + "/console-b", "console-b-token-0123456789\n", 0600);
  vorn::test::WriteFile(tokens + "/.console-b.swp", "not a token\n", 0644);  // skipped
  Server server({"--token-dir", tokens, "--audit-log", dir + "/audit.log"});
  ASSERT_TRUE(server.running()) << server.err();
  auto err = [&server] { return server.err(); };
  const auto bearer = [](const std::string& token) { return httplib::Headers{{"Authorization", "Bearer " + token}}; };
  const auto label = [&](const httplib::Headers& headers) {
    Post(server, Fields("Test.Echo", "log", {{"text", "named"}}), headers);
    Answer audit = Take(server.Client().Get("/webapi/audit?limit=1", server.Bearer()));
    return audit.body["data"]["entries"][0];
  };
  for (const char* name : {"console-a", "console-b"}) {
    SCOPED_TRACE(name);
    const httplib::Headers headers = bearer(std::string(name) + "-token-0123456789");
    EXPECT_EQ(EchoStatus(server, headers), 200);
    const Json::Value entry = label(headers);
    EXPECT_EQ(entry["token_name"], name);
    EXPECT_EQ(entry["credential"], "token");
    EXPECT_NE(entry["label"], label(server.Bearer())["label"]) << "a label of its own";
    EXPECT_EQ(Take(server.Client().Get(std::string("/?token=") + name + "-token-0123456789")).status, 401)
        << "no login";
  }
  EXPECT_FALSE(label(server.Bearer()).isMember("token_name"));

  ASSERT_EQ(unlink((tokens + "/console-b").c_str()), 0);
  vorn::test::WriteFile(tokens + "/console-c", "console-c-token-0123456789\n", 0600);
  EXPECT_NE(Reload(server, err).find("serve: reloaded on SIGHUP: token unchanged, named tokens: added console-c; "
                                     "dropped console-b"),
            std::string::npos);
  EXPECT_EQ(EchoStatus(server, bearer("console-a-token-0123456789")), 200);
  EXPECT_EQ(EchoStatus(server, bearer("console-b-token-0123456789")), 401);
  EXPECT_EQ(EchoStatus(server, bearer("console-c-token-0123456789")), 200);
  EXPECT_EQ(EchoStatus(server, server.Bearer()), 200);

  // All or nothing: a file that is no token, or the token twice, keeps what serves.
  const struct Row {
    const char* what;
    std::string path;
    std::string text;
    mode_t mode;
    const char* says;
  } rows[] = {
      {"a name that is none", tokens + "/console d", "console-d-token\n", 0600, "whose name is no token name"},
      {"a file others may read", tokens + "/console-d", "console-d-token\n", 0644, "is refused"},
      {"a token twice", tokens + "/console-d", "console-a-token-0123456789\n", 0600, "is the token console-a as well"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vorn::test::WriteFile(r.path, r.text, r.mode);
    const size_t before = server.err().size();
    const std::string log = Reload(server, err).substr(before);
    EXPECT_NE(log.find("serve: reload on SIGHUP failed, serving on as before"), std::string::npos) << log;
    EXPECT_NE(log.find(r.says), std::string::npos) << log;
    ASSERT_EQ(unlink(r.path.c_str()), 0);
    EXPECT_EQ(EchoStatus(server, bearer("console-c-token-0123456789")), 200);
  }
  EXPECT_EQ(server.err().find("console-a-token"), std::string::npos) << "no token is logged";
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServeReloadTest, SighupTakesANewReadOnlyTokenAndEndsOnlyItsSessions) {
  const std::string dir = vorn::test::MakeTempDir();
  const std::string read_only_file = dir + "/read-only";
  vorn::test::WriteFile(read_only_file, "monitor-token-0123456789\n", 0600);
  Server server({"--read-only-token-file", read_only_file});
  ASSERT_TRUE(server.running());
  auto err = [&server] { return server.err(); };
  const std::string full = LogIn(server);
  const std::string looking = SessionOf(server, "monitor-token-0123456789");

  vorn::test::WriteFile(read_only_file, "monitor-token-rotated\n", 0600);
  EXPECT_NE(Reload(server, err).find("token unchanged, new read-only token, every read-only session ended"),
            std::string::npos);
  EXPECT_EQ(EchoStatus(server, CookieFrom(server, full)), 200);
  EXPECT_EQ(EchoStatus(server, CookieFrom(server, looking)), 401);
  EXPECT_EQ(EchoStatus(server, {{"Authorization", "Bearer monitor-token-0123456789"}}), 401);
  const httplib::Headers rotated = {{"Authorization", "Bearer monitor-token-rotated"}};
  EXPECT_EQ(Get(server, Fields("VORN.QEL.Server.Pair", "list"), rotated).status, 200);

  vorn::test::WriteFile(read_only_file, server.token() + "\n", 0600);
  EXPECT_NE(Reload(server, err).find("reload on SIGHUP failed, serving on as before: the read-only token is the token"),
            std::string::npos);
  EXPECT_EQ(Get(server, Fields("VORN.QEL.Server.Pair", "list"), rotated).status, 200);
  EXPECT_EQ(EchoStatus(server, CookieFrom(server, full)), 200);
  EXPECT_EQ(server.Stop(), 0);
}

// The processes whose command line names `part`.
size_t ProcessesNaming(const std::string& part) {
  size_t n = 0;
  DIR* dir = opendir("/proc");
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    if (std::atoi(entry->d_name) <= 0) continue;
    std::string cmdline = vorn::test::ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(part) != std::string::npos) ++n;
  }
  if (dir != nullptr) closedir(dir);
  return n;
}

// A FIFO at a credential's path is refused at once: no root process waits
// in open() for a writer (it would wait for ever, and outlive the server),
// and the reload changes nothing.
TEST(ServeReloadTest, SighupRefusesACredentialThatIsNoRegularFileAtOnce) {
  const std::string dir = vorn::test::MakeTempDir();
  const std::string read_only = dir + "/read-only", log = dir + "/serve.log";
  vorn::test::WriteFile(read_only, "monitor-token-0123456789\n", 0600);
  Server server({"--read-only-token-file", read_only, "--log-file", log});
  ASSERT_TRUE(server.running()) << server.err();
  auto log_text = [&log] { return vorn::test::ReadFile(log); };
  for (const std::string& path : {server.token_file(), read_only}) {
    SCOPED_TRACE(path);
    const std::string kept = vorn::test::ReadFile(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const auto start = Clock::now();
    const std::string text = Reload(server, log_text);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(text.find("reload on SIGHUP failed, serving on as before: the token file " + path +
                        " is refused: it is not a regular file"),
              std::string::npos)
        << text;
    EXPECT_EQ(EchoStatus(server, server.Bearer()), 200);
    ASSERT_EQ(unlink(path.c_str()), 0);
    vorn::test::WriteFile(path, kept, 0600);
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(ProcessesNaming(server.token_file()), 0u) << "no loader outlives the server";
}

TEST(ServeReloadTest, SighupPresentsTheNewTlsCertificateAndAFailedReloadChangesNothing) {
  const std::string dir = vorn::test::MakeTempDir();
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem", log = dir + "/serve.log";
  MakeCertificate("first", cert, key);
  Server server({"--tls-cert", cert, "--tls-key", key, "--log-file", log});
  ASSERT_TRUE(server.running()) << server.err();
  auto log_text = [&log] { return vorn::test::ReadFile(log); };
  EXPECT_NE(PresentedSubject(server.port()).find("CN = first"), std::string::npos);

  MakeCertificate("second", cert, key);
  EXPECT_NE(Reload(server, log_text).find("reloaded on SIGHUP: token unchanged, TLS certificate read again"),
            std::string::npos);
  EXPECT_NE(PresentedSubject(server.port()).find("CN = second"), std::string::npos);
  EXPECT_EQ(HttpsEcho(server.port(), server.token()), "200");

  // Each reload below also brings a new token, which must not be taken
  // when another file fails.
  const std::string good_cert = vorn::test::ReadFile(cert), good_key = vorn::test::ReadFile(key);
  MakeCertificate("other", dir + "/other-cert.pem", dir + "/other-key.pem");
  struct Case {
    const char* name;
    std::string cert, key;
    bool log_is_directory;
    std::string reason;
  } cases[] = {
      {"a certificate that is no PEM", "not a certificate\n", good_key, false, "TLS certificate and key cannot be used"},
      {"a key of another certificate", good_cert, vorn::test::ReadFile(dir + "/other-key.pem"), false,
       "TLS certificate and key cannot be used"},
      {"an empty key file", good_cert, "", false, "cannot read " + key},
      {"a FIFO at the key's path", good_cert, "", false, "the TLS key " + key + " is not a regular file"},
      {"a log file that cannot be opened", good_cert, good_key, true, "cannot open the log file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::test::WriteFile(server.token_file(), "token-of-a-failed-reload\n", 0600);
    vorn::test::WriteFile(cert, c.cert, 0600);
    unlink(key.c_str());
    if (c.reason.find("regular") != std::string::npos) {
      ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    } else {
      vorn::test::WriteFile(key, c.key, 0600);
    }
    if (c.log_is_directory) {
      ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
      ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
    }
    const std::string text = Reload(server, [&log, &c] { return vorn::test::ReadFile(c.log_is_directory ? log + ".1" : log); });
    const size_t failed = text.rfind("serve: reload on SIGHUP failed, serving on as before: ");
    ASSERT_NE(failed, std::string::npos) << text;
    EXPECT_NE(text.find(c.reason, failed), std::string::npos) << text.substr(failed);
    EXPECT_NE(PresentedSubject(server.port()).find("CN = second"), std::string::npos);
    EXPECT_EQ(HttpsEcho(server.port(), server.token()), "200");
    EXPECT_EQ(HttpsEcho(server.port(), "token-of-a-failed-reload"), "401");
    if (c.log_is_directory) {
      ASSERT_EQ(rmdir(log.c_str()), 0);
      ASSERT_EQ(rename((log + ".1").c_str(), log.c_str()), 0);
    }
  }
  EXPECT_EQ(server.Stop(), 0);
}

// vorn-webapi reload asks on the control socket and waits: exit 0 with what
// was put in use, or 1 with why nothing changed, the server serving on with
// its old files. Only root reaches the socket.
TEST(ServeReloadTest, ReloadCommandWaitsForTheOutcomeAndSaysWhyItFailed) {
  const std::string dir = vorn::test::MakeTempDir();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem", control = dir + "/control";
  MakeCertificate("first", cert, key);
  Server server({"--tls-cert", cert, "--tls-key", key, "--control-socket", control});
  ASSERT_TRUE(server.running()) << server.err();
  struct stat st {};
  ASSERT_EQ(lstat(control.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string good_cert = vorn::test::ReadFile(cert), good_key = vorn::test::ReadFile(key);
  const std::string token = server.token();

  const struct {
    const char* name;
    std::function<void()> change;
    int status;
    std::string says;
    const char* serves_token;  // the token that works afterwards; nullptr: the first one
  } rows[] = {
      {"nothing changed", [] {}, 0, "vorn-webapi reload: token unchanged, TLS certificate read again\n", nullptr},
      {"a broken certificate", [&] { vorn::test::WriteFile(cert, "not a certificate\n", 0600); }, 1,
       "vorn-webapi reload: failed: the TLS certificate and key cannot be used", nullptr},
      {"a new token in a file others can read",
       [&] {
         vorn::test::WriteFile(cert, good_cert, 0600);
         vorn::test::WriteFile(server.token_file(), "world-readable-token\n", 0644);
       },
       1, "the token file " + server.token_file() + " is refused: its mode 0644", nullptr},
      {"the same token made private again",
       [&] { ASSERT_EQ(chmod(server.token_file().c_str(), 0600), 0); }, 0,
       "vorn-webapi reload: new token, every session ended, TLS certificate read again\n", "world-readable-token"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    const RunResult r = vorn::test::Run({HostPath(), "reload", "--control-socket", control});
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.out << r.err;
    EXPECT_NE(PresentedSubject(server.port()).find("CN = first"), std::string::npos);
    EXPECT_EQ(HttpsEcho(server.port(), row.serves_token != nullptr ? row.serves_token : token), "200");
  }
  (void)good_key;

  // Someone other than root cannot ask; nor can anyone when no server listens.
  const RunResult nobody =
      vorn::test::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HostPath(), "reload",
           "--control-socket", control});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("Permission denied"), std::string::npos) << nobody.err;
  EXPECT_EQ(server.Stop(), 0);
  const RunResult gone = vorn::test::Run({HostPath(), "reload", "--control-socket", control});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("cannot reach the server at " + control), std::string::npos) << gone.err;
}

// What the server tells a service manager (NOTIFY_SOCKET, here a datagram
// socket of the test's): READY=1 once it listens, naming the address it
// serves; RELOADING=1 and READY=1 around each reload with its outcome;
// STOPPING=1 at the end. A server that cannot start says nothing of ready.
TEST(ServeNotifyTest, ReadyOnlyOnceListeningAndEachReloadToldWithItsOutcome) {
  const std::string dir = vorn::test::MakeTempDir();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string path = dir + "/notify";
  vorn::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);  // the front end sends as nobody
  const auto next = [&] {
    pollfd p{sock.get(), POLLIN, 0};
    char buf[4096];
    if (poll(&p, 1, 20000) != 1) return std::string("(nothing)");
    const ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)");
  };
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  const std::string token_dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(token_dir + "/token", "shared-token\n", 0644);
  Server refused({}, token_dir + "/token");
  Server server;
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(refused.exit_status(), 78);
  ASSERT_TRUE(server.running()) << server.err();

  // The first message is the server's ready, with its port: none came from
  // the one that could not start.
  const std::string ready = next();
  EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
  EXPECT_NE(ready.find("STATUS=serving http://127.0.0.1:" + std::to_string(server.port()) + "/"), std::string::npos)
      << ready;

  kill(server.pid(), SIGHUP);
  std::string reloading = next();
  EXPECT_EQ(reloading.rfind("RELOADING=1\n", 0), 0u) << reloading;
  EXPECT_NE(reloading.find("MONOTONIC_USEC="), std::string::npos) << reloading;
  std::string again = next();
  EXPECT_EQ(again, "READY=1\nSTATUS=serving; reloaded: token unchanged");
  ASSERT_EQ(chmod(server.token_file().c_str(), 0640), 0);
  kill(server.pid(), SIGHUP);
  reloading = next();
  again = next();
  EXPECT_EQ(reloading.rfind("RELOADING=1\n", 0), 0u) << reloading;
  EXPECT_EQ(again.rfind("READY=1\nSTATUS=serving as before; the reload failed: the token file ", 0), 0u) << again;
  EXPECT_NE(again.find("its mode 0640"), std::string::npos) << again;
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(next(), "STOPPING=1");
}

// The log files a server makes are 0640 even under a service's umask 0077,
// and of the group adm (where it exists) as the rotation makes the next
// ones; a file that exists keeps its mode and owner.
TEST(ServeLogFileTest, MadeLogFilesAreReadableByTheLogGroupWhateverTheUmask) {
  const std::string dir = vorn::test::MakeTempDir();
  const std::string kept = dir + "/kept.log";
  vorn::test::WriteFile(kept, "", 0600);
  const mode_t before = umask(077);
  Server server({"--log-file", dir + "/serve.log", "--audit-log", dir + "/audit.log", "--module-log", kept});
  umask(before);
  ASSERT_TRUE(server.running()) << server.err();
  group* adm = getgrnam("adm");
  for (const char* name : {"serve.log", "audit.log", "kept.log"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
    const bool made = std::string(name) != "kept.log";
    EXPECT_EQ(st.st_mode & 07777, made ? 0640u : 0600u);
    EXPECT_EQ(st.st_gid, made && adm != nullptr ? adm->gr_gid : getegid());
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServeLogFileTest, ServerLinesGoToTheFileWholeAndAfterARotationToTheNewOne) {
  const std::string dir = vorn::test::MakeTempDir();
  const std::string log = dir + "/serve.log";
  Server server({"--log-file", log, "--workers", "4"});
  ASSERT_TRUE(server.running()) << server.err();
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Lines of many requests at once, each whole on a line of its own.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&server] {
      httplib::Client client = server.Client();
      for (int i = 0; i < kEach; ++i) client.Get(kEntry, Fields("Test.Echo", "echo"), server.Bearer());
    });
  }
  for (std::thread& t : threads) t.join();
  Get(server, Fields("Test.Echo", "log", {{"text", "a line of the module"}}), server.Bearer());
  std::string text = vorn::test::ReadFile(log);
  EXPECT_NE(text.find(" info: serve: listening on http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(Count(text, " info: access: 127.0.0.1 GET /webapi/entry.cgi http=200 api=Test.Echo method=echo code=0 ms="),
            static_cast<size_t>(kThreads * kEach));
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // 2026-12-24T14:57:00.123+0000 vorn-webapi[PID] info: ...
    ASSERT_GT(line.size(), 29u) << line;
    EXPECT_TRUE(line[4] == '-' && line[10] == 'T' && line[19] == '.' && line.compare(28, 13, " vorn-webapi[") == 0)
        << line;
  }
  // The modules' lines go to the system log only, and nothing of the
  // server's is copied to stderr.
  EXPECT_EQ(text.find("a line of the module"), std::string::npos);
  EXPECT_EQ(server.err().find("a line of the module"), std::string::npos) << server.err();
  EXPECT_EQ(server.err().find("access:"), std::string::npos) << server.err();

  // A rotation: the file is moved away, SIGHUP makes a new one.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  Reload(server, [&log] { return vorn::test::ReadFile(log); });
  Get(server, Fields("Test.Echo", "echo", {{"after", "rotation"}}), server.Bearer());
  ASSERT_EQ(server.Stop(), 0);
  const std::string rotated = vorn::test::ReadFile(log + ".1"), fresh = vorn::test::ReadFile(log);
  EXPECT_EQ(Count(rotated, "access: "), static_cast<size_t>(kThreads * kEach + 1));
  EXPECT_EQ(Count(fresh, "access: "), 1u) << fresh;
  EXPECT_NE(fresh.find("serve: reloaded on SIGHUP: token unchanged, log file opened again"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("info: serve: stopped"), std::string::npos) << fresh;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Writes `path` until its disk takes no more.
void FillDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string chunk(4096, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  const int err = errno;
  close(fd);
  ASSERT_EQ(err, ENOSPC);
}

// The server's count of the log file's lines with `result`.
double LogFileLines(const Server& server, const std::string& result) {
  const std::string sample = "vorn_webapi_log_lines_total{result=\"" + result + "\"} ";
  const std::string text = Take(server.Client().Get("/metrics", server.Bearer())).text;
  const size_t at = text.find(sample);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + sample.size());
}

// Twice the disk under the log file fills up and then has room again: the
// lines that it could not take are counted and said to be missing, and no
// line in the file continues another. A line the disk took only in part is
// cut off again; only a file that can only be appended to keeps that part,
// as a line of its own.
TEST(ServeLogFileTest, NoLineIsCutOrContinuedWhenTheDiskFillsUpAndHasRoomAgain) {
  struct Case {
    const char* name;
    bool append_only;
    size_t cut_at_most;  // lines left cut in the file
  } cases[] = {
      {"an ordinary file", false, 0},
      {"a file that can only be appended to", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = vorn::test::MakeTempDir() + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    // A small disk of its own, in this test's mount namespace only.
    ASSERT_EQ(mount("qellogdisk", disk.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << strerror(errno);
    const std::string log = disk + "/serve.log";
    vorn::test::WriteFile(log, "", 0640);
    if (c.append_only) {
      const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << strerror(errno);
      flags |= FS_APPEND_FL;
      ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
      close(fd);
    }
    Server server({"--log-file", log});
    ASSERT_TRUE(server.running()) << server.err();
    int sent = 0;
    // A request whose access line names `what`; the lines' lengths vary.
    auto request = [&](const std::string& what) {
      ++sent;
      server.Client().Get("/" + what + "-" + std::string(sent % 37, 'x'));
    };
    for (int fill = 0; fill < 2; ++fill) {
      SCOPED_TRACE(fill);
      const std::string filler = disk + "/filler";
      FillDisk(filler);
      const double failed = LogFileLines(server, "failed");
      ASSERT_GE(failed, 0);
      for (int i = 0; i < 100 && LogFileLines(server, "failed") < failed + 5; ++i) request("full");
      EXPECT_GE(LogFileLines(server, "failed"), failed + 5);
      ASSERT_EQ(unlink(filler.c_str()), 0);
      const std::string again = "room-again-" + std::to_string(fill);
      request(again);
      // Its access line is written after its answer: it must be in the file
      // before the disk fills up again.
      for (auto give_up = Clock::now() + std::chrono::seconds(5);
           vorn::test::ReadFile(log).find("GET /" + again + "-") == std::string::npos && Clock::now() < give_up;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_GT(LogFileLines(server, "written"), 0);
    ASSERT_EQ(server.Stop(), 0);

    const std::string text = vorn::test::ReadFile(log);
    for (const char* after : {"GET /room-again-0-", "GET /room-again-1-", "info: serve: stopped"}) {
      EXPECT_NE(text.find(after), std::string::npos) << after;
    }
    EXPECT_EQ(Count(text, "notice: serve: the log file takes lines again; "), 2u) << text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    size_t cut = 0;
    for (std::string line; std::getline(lines, line);) {
      SCOPED_TRACE(line);
      // 2026-12-24T14:57:00.123+0000 vorn-webapi[PID] info: ...
      const bool stamped = line.size() > 29 && line[4] == '-' && line[10] == 'T' && line[19] == '.' &&
                           line.compare(28, 13, " vorn-webapi[") == 0;
      // A line that continued a cut one would hold a second stamp.
      EXPECT_EQ(Count(line, " vorn-webapi["), stamped ? 1u : 0u);
      // Every line the server writes ends in text of its own: an access
      // line in its duration, the others in a word or a number.
      const size_t ms = line.rfind(" ms=");
      const bool access = line.find(" access: ") != std::string::npos;
      const bool whole = stamped && (access ? ms != std::string::npos &&
                                                  line.find_first_not_of("0123456789", ms + 4) == std::string::npos
                                            : line.find(": serve: ") != std::string::npos);
      cut += whole ? 0 : 1;
    }
    EXPECT_LE(cut, c.cut_at_most);
  }
}

}  // namespace

namespace {

// A FIFO at the path of a file the server appends to would hold its open or
// its writes until someone reads: it is refused, at the start and on a
// reload, and a reload that meets one fails at once and stops nothing.
TEST(ServeLogFileTest, AFifoForAnAppendedFileIsRefusedAtStartAndOnReload) {
  for (const char* option : {"--audit-log", "--log-file", "--module-log"}) {
    SCOPED_TRACE(option);
    const std::string dir = vorn::test::MakeTempDir();
    const std::string path = dir + "/appended";
    ASSERT_EQ(mkfifo(path.c_str(), 0640), 0);
    {
      Server refused({option, path});
      EXPECT_FALSE(refused.running());
      EXPECT_EQ(refused.exit_status(), 78) << "a file it cannot use";
      EXPECT_NE(refused.err().find("a FIFO or a socket"), std::string::npos) << refused.err();
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    Server server({option, path});
    ASSERT_TRUE(server.running()) << server.err();
    // The server's lines go to its log file when it has one: the old one
    // is kept (as a rotation does), and the FIFO put in its place.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0640), 0);
    const auto said = [&] {
      return std::string(option) == "--log-file" ? vorn::test::ReadFile(path + ".1") : server.err();
    };
    kill(server.pid(), SIGHUP);
    for (auto give_up = Clock::now() + std::chrono::seconds(10);
         said().find("reload on SIGHUP failed") == std::string::npos && Clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(said().find("reload on SIGHUP failed, serving on as before: cannot use the"), std::string::npos)
        << said();
    EXPECT_EQ(Get(server, Fields("Test.Echo", "echo"), server.Bearer()).status, 200);
    EXPECT_EQ(server.Stop(), 0);
  }
}

}  // namespace

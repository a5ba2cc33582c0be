// The package that make package builds, installed the way dpkg lays it out:
// unpacked into a scratch root whose usr/vorn is then mounted over /usr/vorn
// in this test's private mount namespace. Its programs run with production
// paths and the production registry lock key, inside the test's private IPC
// namespace.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "isolation.h"
#include "test_support.h"

namespace {

constexpr char kInstalled[] = "/usr/vorn";
// The package is a production build, so it takes the product's own lock key;
// this test process has an IPC namespace of its own, where no other program
// holds it.
constexpr key_t kProductionLockKey = 43516568;
const std::string kHost = std::string(kInstalled) + "/bin/vorn-webapi";
const std::string kTool = std::string(kInstalled) + "/bin/qel-registry";
const std::string kUnit = "/lib/systemd/system/vorn-webapi.service";
const std::string kSocketUnit = "/lib/systemd/system/vorn-webapi.socket";
const std::string kLockUnit = "/lib/systemd/system/vorn-webapi-lock.service";
const std::string kFleetUnit = "/lib/systemd/system/vorn-webapi-fleet.service";
const std::string kGenerator = "/lib/systemd/system-generators/vorn-webapi-generator";
const std::string kSettingsReference = "/usr/share/vorn-webapi/vorn-webapi.default";

// The one package that make package built.
std::string BuiltPackage() {
  glob_t found{};
  std::string deb;
  if (glob(QEL_PACKAGE_DIR "/*.deb", 0, nullptr, &found) == 0 && found.gl_pathc == 1) deb = found.gl_pathv[0];
  globfree(&found);
  return deb;
}

// A mount namespace of its own for one test, left again (with every mount
// made in it) when the object goes away.
class ScratchMounts {
 public:
  ScratchMounts() {
    outer_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ok_ = outer_ >= 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  ~ScratchMounts() {
    if (outer_ >= 0 && setns(outer_, CLONE_NEWNS) != 0) std::abort();
    if (outer_ >= 0) close(outer_);
  }
  ScratchMounts(const ScratchMounts&) = delete;
  ScratchMounts& operator=(const ScratchMounts&) = delete;
  bool ok() const { return ok_; }

  // An empty tmpfs over `dir`, when it exists.
  static bool Empty(const std::string& dir) {
    struct stat st;
    return stat(dir.c_str(), &st) != 0 || mount("qelscratch", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
  }
  // The file `path` in a directory shadowed before (ShadowDirectory)
  // becomes a private copy: writes to it stay in this namespace.
  static bool CopyPrivately(const std::string& path) {
    const std::string text = vorn::test::ReadFile(path);
    if (umount2(path.c_str(), MNT_DETACH) != 0) return false;
    vorn::test::WriteFile(path, text);
    return true;
  }

 private:
  int outer_ = -1;
  bool ok_ = false;
};

class InstalledPackage : public testing::Test {
 protected:
  void SetUp() override {
    deb_ = BuiltPackage();
    ASSERT_FALSE(deb_.empty()) << "not exactly one package in " QEL_PACKAGE_DIR;
    root_ = vorn::test::MakeTempDir();
    chmod(root_.c_str(), 0755);
    const vorn::test::RunResult x = vorn::test::Run({"/usr/bin/dpkg-deb", "-x", deb_, root_});
    ASSERT_EQ(x.status, 0) << x.err;
    struct stat st;
    if (stat(kInstalled, &st) != 0) {
      ShadowDirectory("/usr");
      ASSERT_EQ(mkdir(kInstalled, 0755), 0);
    }
    ASSERT_EQ(mount((root_ + kInstalled).c_str(), kInstalled, nullptr, MS_BIND, nullptr), 0);
  }

  // Writes the sample registry of make run with the installed tool.
  void WriteSample() {
    const vorn::test::RunResult r = vorn::test::Run({"/bin/bash", QEL_SAMPLE_SCRIPT, kTool, "/usr/vorn/etc"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // vorn-webapi call of the installed host, with its default module.
  Json::Value Call(const std::vector<std::string>& options, const std::string& method,
                   const std::vector<std::string>& params) {
    std::vector<std::string> argv = {kHost, "call"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"VORN.QEL.Server.Pair", "1", method});
    argv.insert(argv.end(), params.begin(), params.end());
    const vorn::test::RunResult r = vorn::test::Run(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return vorn::test::ParseJson(r.out);
  }

  std::string deb_;
  std::string root_;
};

TEST_F(InstalledPackage, ProgramsRunWithProductionPathsAndLock) {
  for (const std::string& program : {kHost, kTool}) {
    const vorn::test::RunResult r = vorn::test::Run({program, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nregistry /usr/vorn/etc/vornQEL.info, registry lock key " +
                         std::to_string(kProductionLockKey) + "\n"),
              std::string::npos)
        << r.out;
  }
  ASSERT_EQ(semget(kProductionLockKey, 1, 0), -1) << "no lock before the first write";
  WriteSample();
  EXPECT_GE(semget(kProductionLockKey, 1, 0), 0) << "the installed tool writes under the production lock key";
  const Json::Value all = Call({}, "list", {"additional=[\"sync_shares\"]"});
  EXPECT_EQ(all["data"]["total"], 3) << all;
  EXPECT_EQ(all["data"]["clients"][0]["additional"]["sync_shares"], vorn::test::ParseJson(R"(["docs","photos"])"));

  // Workers of another user reach the installed module, and its privileged
  // sections the registry.
  const Json::Value bob = Call({"--user", "nobody"}, "get", {"id=c1002"});
  EXPECT_EQ(bob["data"]["clients"][0]["name"], "Bob Workstation") << bob;

  EXPECT_EQ(Call({}, "delete", {"id=c1003", "id_type=client"})["success"], true);
  EXPECT_EQ(Call({}, "list", {})["data"]["total"], 2);
}

TEST_F(InstalledPackage, ServiceUnitVerifiesAgainstTheInstalledProgramAndManualPage) {
  const std::string unit = root_ + kUnit;
  ASSERT_TRUE(vorn::test::FileExists(unit));
  ASSERT_TRUE(vorn::test::FileExists(root_ + kSocketUnit));
  // systemd-analyze runs man for the unit's Documentation= page: the page
  // is where man looks, below the package's /usr/share/man.
  const vorn::test::RunResult r =
      vorn::test::Run({"/usr/bin/systemd-analyze", "verify", unit, root_ + kSocketUnit, root_ + kLockUnit,
                       root_ + kFleetUnit},
                      {{"MANPATH", root_ + "/usr/share/man"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("vorn-webapi"), std::string::npos) << r.err;
  // systemd holds the listening socket, on the service's default address.
  const std::string socket = vorn::test::ReadFile(root_ + kSocketUnit);
  EXPECT_NE(socket.find("\nListenStream=127.0.0.1:5000\n"), std::string::npos) << socket;
  EXPECT_NE(vorn::test::ReadFile(unit).find("VORN_WEBAPI_LISTEN=127.0.0.1:5000 "), std::string::npos);
  // Ready when it listens, its errors in the journal, no restart loop on a
  // bad option or file, and a reload that waits for the server's outcome.
  for (const char* line : {"\nType=notify\n", "\nStandardError=journal\n", "\nRestartPreventExitStatus=2 78\n",
                           "\nExecReload=/usr/vorn/bin/vorn-webapi reload --control-socket /run/vorn-webapi/control\n",
                           "\nRuntimeDirectory=vorn-webapi\n"}) {
    EXPECT_NE(vorn::test::ReadFile(unit).find(line), std::string::npos) << line;
  }
  // What the service needs to work: root with --user, identity changes
  // allowed, and the host's IPC namespace (the registry lock is shared with
  // the product's other programs).
  const std::string text = vorn::test::ReadFile(unit);
  EXPECT_NE(text.find("ExecStart=/usr/vorn/bin/vorn-webapi serve --user "), std::string::npos);
  EXPECT_NE(text.find("CAP_SETUID CAP_SETGID"), std::string::npos);
  for (const char* forbidden : {"\nUser=", "\nPrivateIPC=", "\nPrivateUsers=", "\nDynamicUser="}) {
    EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
  }
  // The registry lock is made root's at boot, before the service starts.
  const std::string lock = vorn::test::ReadFile(root_ + kLockUnit);
  EXPECT_NE(lock.find("\nExecStart=/usr/vorn/bin/qel-registry lock\n"), std::string::npos) << lock;
  EXPECT_NE(lock.find("\nBefore=sysinit.target vorn-webapi.service"), std::string::npos) << lock;
  // The console runs as a user of its own, with no capability, over the
  // package's (empty) inventory directory.
  const std::string fleet = vorn::test::ReadFile(root_ + kFleetUnit);
  for (const char* line : {"\nUser=vorn-webapi-fleet\n", "\nCapabilityBoundingSet=\n", "\nType=notify\n",
                           " fleet --listen ", " --inventory /etc/vorn-webapi/fleet.d "}) {
    EXPECT_NE(fleet.find(line), std::string::npos) << line;
  }
  struct stat inventory {};
  EXPECT_EQ(stat((root_ + "/etc/vorn-webapi/fleet.d").c_str(), &inventory), 0);
}

// Where Debian looks: the commands on PATH lead to the programs below the
// product's prefix. The settings' reference is shipped where no operator
// edits it, and /etc/default/vorn-webapi is no conffile (postinst makes it
// once): a release that changes the reference's comments asks nobody.
TEST_F(InstalledPackage, CommandsOnPathAndSettingsWhereDebianKeepsThem) {
  for (const char* program : {"vorn-webapi", "qel-registry"}) {
    SCOPED_TRACE(program);
    const std::string link = root_ + "/usr/bin/" + program;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link << " is no link";
    EXPECT_EQ(std::string(target), std::string("../vorn/bin/") + program);
    const vorn::test::RunResult r = vorn::test::Run({link, "--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("registry /usr/vorn/etc/vornQEL.info"), std::string::npos) << r.out;
  }
  const std::string control = vorn::test::MakeTempDir();
  ASSERT_EQ(vorn::test::Run({"/usr/bin/dpkg-deb", "-e", deb_, control}).status, 0);
  EXPECT_EQ(vorn::test::ReadFile(control + "/conffiles").find("/etc/default/"), std::string::npos);
  EXPECT_FALSE(vorn::test::FileExists(root_ + "/etc/default/vorn-webapi"));
  EXPECT_NE(vorn::test::ReadFile(root_ + kSettingsReference).find("#VORN_WEBAPI_TLS_CERT="), std::string::npos);
}

// The maintainer scripts as dpkg runs them, with the real
// deb-systemd-helper, against private copies of the user database and of
// systemd's unit directories (no systemd runs in this namespace, so nothing
// is started): install, upgrade, remove, purge.
TEST_F(InstalledPackage, MaintainerScriptsEnableTheUnitAndPurgeOnlyWhatThePackageMade) {
  const std::string control = vorn::test::MakeTempDir();
  ASSERT_EQ(vorn::test::Run({"/usr/bin/dpkg-deb", "-e", deb_, control}).status, 0);
  const auto script = [&](const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-e", control + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    // What dpkg tells its scripts (deb-systemd-helper refuses to run without it).
    const vorn::test::RunResult r =
        vorn::test::Run(argv, {{"DPKG_MAINTSCRIPT_PACKAGE", "vorn-qel-server-pair"}, {"DPKG_MAINTSCRIPT_NAME", name}});
    EXPECT_EQ(r.status, 0) << name << " " << r.out << r.err;
  };
  const auto users = [] {
    const vorn::test::RunResult r = vorn::test::Run({"/usr/bin/getent", "passwd", "vorn-webapi"});
    return r.status == 0 ? std::count(r.out.begin(), r.out.end(), '\n') : 0;
  };
  const std::string wants = "/etc/systemd/system/multi-user.target.wants/vorn-webapi.service";
  const std::string mask = "/etc/systemd/system/vorn-webapi.service";
  const std::string socket_wants = "/etc/systemd/system/sockets.target.wants/vorn-webapi.socket";
  const std::string socket_mask = "/etc/systemd/system/vorn-webapi.socket";
  const auto link_of = [](const std::string& path) {
    char target[256] = {};
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : std::string();
  };

  // postinst makes the user that the unit's workers take by default.
  const vorn::test::RunResult depends = vorn::test::Run({"/usr/bin/dpkg-deb", "-f", deb_, "Depends"});
  EXPECT_NE(depends.out.find("adduser"), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("libjsoncpp"), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("libsystemd0"), std::string::npos) << depends.out;
  EXPECT_NE(vorn::test::ReadFile(root_ + kUnit).find("VORN_WEBAPI_USER=vorn-webapi "), std::string::npos);

  ScratchMounts scratch;
  ASSERT_TRUE(scratch.ok());
  ShadowDirectory("/etc");
  for (const char* db : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"}) {
    ASSERT_TRUE(ScratchMounts::CopyPrivately(db)) << db;
  }
  for (const char* dir : {"/etc/systemd/system", "/var/lib/systemd", "/var/log", "/run/systemd"}) {
    ASSERT_TRUE(ScratchMounts::Empty(dir)) << dir;
  }
  ShadowDirectory("/usr/lib/systemd/system");
  vorn::test::WriteFile(kUnit, vorn::test::ReadFile(root_ + kUnit));
  vorn::test::WriteFile(kSocketUnit, vorn::test::ReadFile(root_ + kSocketUnit));
  vorn::test::WriteFile(kLockUnit, vorn::test::ReadFile(root_ + kLockUnit));
  vorn::test::WriteFile(kFleetUnit, vorn::test::ReadFile(root_ + kFleetUnit));
  ASSERT_EQ(users(), 0) << "the user exists before the installation";

  script("postinst", {"configure"});
  EXPECT_EQ(users(), 1);
  EXPECT_EQ(link_of(wants), kUnit) << "enabled on the first installation";
  EXPECT_EQ(link_of(socket_wants), kSocketUnit) << "the socket too";
  EXPECT_EQ(link_of("/etc/systemd/system/sysinit.target.wants/vorn-webapi-lock.service"), kLockUnit)
      << "the registry lock's unit too";
  EXPECT_EQ(link_of("/etc/systemd/system/multi-user.target.wants/vorn-webapi-fleet.service"), "")
      << "the console stays disabled";
  EXPECT_EQ(vorn::test::Run({"/usr/bin/getent", "passwd", "vorn-webapi-fleet"}).status, 0) << "with a user of its own";
  script("postinst", {"configure", "1.0.0"});
  EXPECT_EQ(users(), 1) << "an upgrade keeps the one user";
  EXPECT_EQ(link_of(wants), kUnit);
  EXPECT_EQ(link_of(socket_wants), kSocketUnit);

  // What the product's other programs keep beside the service's own files.
  const std::vector<std::string> kept = {"/usr/vorn/etc/vornQEL.info", "/usr/vorn/etc/vornQEL.status",
                                         "/usr/vorn/etc/other.conf"};
  for (const std::string& path : kept) vorn::test::WriteFile(path, "kept\n");
  vorn::test::WriteFile("/usr/vorn/etc/vorn-webapi.token", "secret\n", 0600);
  vorn::test::WriteFile("/usr/vorn/etc/vorn-webapi.read-only-token", "looking\n", 0600);
  ASSERT_TRUE(ScratchMounts::Empty("/etc/default"));
  vorn::test::WriteFile("/etc/default/vorn-webapi", "VORN_WEBAPI_WORKERS=3\n");
  ASSERT_EQ(mkdir("/var/log/vorn-webapi", 0755), 0);
  vorn::test::WriteFile("/var/log/vorn-webapi/vorn-webapi.log", "access: ...\n");

  script("prerm", {"remove"});
  script("postrm", {"remove"});
  EXPECT_EQ(link_of(mask), "/dev/null") << "masked while the package is gone";
  EXPECT_EQ(link_of(socket_mask), "/dev/null");
  EXPECT_TRUE(vorn::test::FileExists("/usr/vorn/etc/vorn-webapi.token")) << "remove keeps the token";
  EXPECT_EQ(vorn::test::ReadFile("/etc/default/vorn-webapi"), "VORN_WEBAPI_WORKERS=3\n") << "and the settings";

  script("postrm", {"purge"});
  EXPECT_EQ(link_of(mask), "");
  EXPECT_EQ(link_of(wants), "");
  EXPECT_EQ(link_of(socket_mask), "");
  EXPECT_EQ(link_of(socket_wants), "");
  for (const char* made : {"/usr/vorn/etc/vorn-webapi.token", "/usr/vorn/etc/vorn-webapi.read-only-token",
                           "/etc/default/vorn-webapi", "/var/log/vorn-webapi"}) {
    EXPECT_FALSE(vorn::test::FileExists(made)) << made << " outlived the purge";
  }
  for (const std::string& path : kept) EXPECT_EQ(vorn::test::ReadFile(path), "kept\n") << path;
  EXPECT_EQ(users(), 1) << "the system user stays";
}

// The settings' reference with every example uncommented at once, given to
// the unit's ExecStart the way systemd expands it (${NAME} one word, $NAME
// split at spaces, the unit's Environment= first), starts the installed
// server on HTTPS with the read-only token: the settings compose, none
// undoes another.
TEST_F(InstalledPackage, EverySettingsExampleAtOnceServesHttps) {
  std::string exec_start, environment, examples;
  std::istringstream unit(vorn::test::ReadFile(root_ + kUnit));
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("ExecStart=", 0) == 0) exec_start = line.substr(10);
    if (line.rfind("Environment=", 0) == 0) environment = line.substr(12);
  }
  std::istringstream defaults(vorn::test::ReadFile(root_ + kSettingsReference));
  for (std::string line; std::getline(defaults, line);) {
    if (line.rfind("#VORN_WEBAPI_", 0) == 0 && line.rfind("#VORN_WEBAPI_USER=", 0) != 0 &&
        line.rfind("#VORN_WEBAPI_LISTEN=", 0) != 0) {
      examples += line.substr(1) + "\n";
    }
  }
  ASSERT_NE(exec_start.find(" $VORN_WEBAPI_OPTS"), std::string::npos) << exec_start;
  ASSERT_NE(examples.find("VORN_WEBAPI_TLS_CERT="), std::string::npos) << examples;
  ASSERT_NE(examples.find("VORN_WEBAPI_READ_ONLY_TOKEN_FILE="), std::string::npos) << examples;
  for (size_t at; (at = exec_start.find("${")) != std::string::npos;) {
    const size_t end = exec_start.find('}', at);
    ASSERT_NE(end, std::string::npos) << exec_start;
    exec_start.replace(at, end + 1 - at, "\"$" + exec_start.substr(at + 2, end - at - 2) + "\"");
  }

  ScratchMounts scratch;
  ASSERT_TRUE(scratch.ok());
  ShadowDirectory("/etc");
  // The unit's runtime directory, for its control socket.
  ASSERT_TRUE(ScratchMounts::Empty("/run"));
  ASSERT_EQ(mkdir("/run/vorn-webapi", 0700), 0);
  ASSERT_EQ(mkdir("/etc/vorn-webapi", 0700), 0);
  // The log directory, as the unit's LogsDirectory= makes it.
  ShadowDirectory("/var/log");
  ASSERT_EQ(mkdir("/var/log/vorn-webapi", 0755), 0);
  const vorn::test::RunResult cert =
      vorn::test::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", "/etc/vorn-webapi/key.pem", "-out",
                    "/etc/vorn-webapi/cert.pem"});
  ASSERT_EQ(cert.status, 0) << cert.err;

  // The example's options; the user and a free port of this machine's own.
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/run.sh",
                     "set -a\n" + environment + "\n" + examples +
                         "VORN_WEBAPI_USER=nobody\nVORN_WEBAPI_LISTEN=127.0.0.1:0\nVORN_WEBAPI_WORKERS=1\nset +a\n" +
                         exec_start + " >" + dir + "/out 2>" + dir +
                         "/err &\n"
                         "pid=$!\n"
                         "i=0\n"
                         "while ! grep -q listening " + dir + "/out && kill -0 $pid 2>/dev/null && [ $i -lt 600 ]; do\n"
                         "  sleep 0.1; i=$((i+1))\n"
                         "done\n"
                         "kill $pid 2>/dev/null || true\n"
                         "wait $pid\n");
  const vorn::test::RunResult r = vorn::test::Run({"/bin/sh", dir + "/run.sh"});
  const std::string out = vorn::test::ReadFile(dir + "/out");
  EXPECT_EQ(r.status, 0) << r.err << vorn::test::ReadFile(dir + "/err");
  EXPECT_NE(out.find("vorn-webapi: listening on https://127.0.0.1:"), std::string::npos)
      << out << vorn::test::ReadFile(dir + "/err");
  const std::string log = vorn::test::ReadFile("/var/log/vorn-webapi/vorn-webapi.log");
  EXPECT_NE(log.find(", read-only token file /usr/vorn/etc/vorn-webapi.read-only-token"), std::string::npos) << log;
  EXPECT_EQ(log.find("plain HTTP"), std::string::npos) << log;
}

// The generator gives the socket unit the address that the settings file
// gives the service: the last VORN_WEBAPI_LISTEN, quoted or not, a host
// name as the address it names; without one (or with one that is no
// address) it writes nothing and the unit's own address stays.
TEST_F(InstalledPackage, GeneratorGivesTheSocketTheSettingsFilesAddress) {
  const struct {
    const char* settings;  // nullptr: no settings file
    const char* listen;    // the drop-in's address; "" when none is written
  } rows[] = {
      {nullptr, ""},
      {"#VORN_WEBAPI_LISTEN=0.0.0.0:5443\n", ""},
      {"VORN_WEBAPI_LISTEN=0.0.0.0:5443\n", "0.0.0.0:5443"},
      {"VORN_WEBAPI_LISTEN=127.0.0.1:5000\nVORN_WEBAPI_LISTEN=\"[::1]:5001\"\n", "[::1]:5001"},
      {"  VORN_WEBAPI_LISTEN='127.0.0.2:80'  \nVORN_WEBAPI_OPTS=\"--workers 2\"\n", "127.0.0.2:80"},
      {"VORN_WEBAPI_LISTEN=localhost:5002\n", "127.0.0.1:5002"},
      {"VORN_WEBAPI_LISTEN=$(touch /tmp/x):1\n", ""},
  };
  ScratchMounts scratch;
  ASSERT_TRUE(scratch.ok());
  ShadowDirectory("/etc");
  ASSERT_TRUE(ScratchMounts::CopyPrivately("/etc/hosts"));
  vorn::test::WriteFile("/etc/hosts", "127.0.0.1 localhost\n");
  ShadowDirectory("/etc/default");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings == nullptr ? "no settings file" : row.settings);
    unlink("/etc/default/vorn-webapi");
    if (row.settings != nullptr) vorn::test::WriteFile("/etc/default/vorn-webapi", row.settings);
    const std::string out = vorn::test::MakeTempDir();
    const vorn::test::RunResult r = vorn::test::Run({root_ + kGenerator, out, out, out});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string drop_in = out + "/vorn-webapi.socket.d/50-listen.conf";
    if (*row.listen == '\0') {
      EXPECT_FALSE(vorn::test::FileExists(drop_in)) << vorn::test::ReadFile(drop_in);
      continue;
    }
    const std::string text = vorn::test::ReadFile(drop_in);
    EXPECT_NE(text.find("[Socket]\nListenStream=\nListenStream=" + std::string(row.listen) + "\n"), std::string::npos)
        << text;
  }
}

TEST_F(InstalledPackage, ManualPagesCarryEachSubcommandsHelp) {
  const struct {
    const char* page;
    std::vector<std::string> has;
  } rows[] = {
      // Defaults that differ from machine to machine are told as their rule,
      // not as the build machine's value.
      {"vorn-webapi", {".SH SYNOPSIS", ".SS \"vorn-webapi call\"", ".SS \"vorn-webapi serve\"", "\\-\\-user",
                       "/usr/vorn/lib/libQELServerPair.so", "Default: one per online processor", "400 code 106"}},
      {"qel-registry", {".SS \"qel-registry show\"", ".SS \"qel-registry check\"", ".SS \"qel-registry add\"",
                        std::to_string(kProductionLockKey)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    const std::string gz = root_ + "/usr/share/man/man1/" + row.page + ".1.gz";
    const vorn::test::RunResult page = vorn::test::Run({"/bin/gzip", "-dc", gz});
    ASSERT_EQ(page.status, 0) << page.err;
    for (const std::string& text : row.has) EXPECT_NE(page.out.find(text), std::string::npos) << text;
  }
}

// Debian's package checker: no error and no warning that the package does
// not explain with an override, and no override left that matches nothing.
TEST(BuiltPackage, LintianFindsNothingUnexplained) {
  const std::string deb = BuiltPackage();
  ASSERT_FALSE(deb.empty()) << "not exactly one package in " QEL_PACKAGE_DIR;
  const vorn::test::RunResult r = vorn::test::Run({"/usr/bin/lintian", "--fail-on", "error,warning", "--info", deb});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* stale : {"unused-override", "mismatched-override"}) {
    EXPECT_EQ(r.out.find(stale), std::string::npos) << r.out;
  }
}

}  // namespace

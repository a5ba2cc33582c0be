// The package that make package builds, installed the way dpkg lays it out:
// unpacked into a scratch root whose usr/vorn is then mounted over /usr/vorn
// in this test's private mount namespace. Its programs run with production
// paths and the production registry lock key, inside the test's private IPC
// namespace.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>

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

class InstalledPackage : public testing::Test {
 protected:
  void SetUp() override {
    glob_t found{};
    ASSERT_EQ(glob(QEL_PACKAGE_DIR "/*.deb", 0, nullptr, &found), 0) << "no package in " QEL_PACKAGE_DIR;
    ASSERT_EQ(found.gl_pathc, 1u);
    deb_ = found.gl_pathv[0];
    globfree(&found);
    root_ = qeltest::MakeTempDir();
    chmod(root_.c_str(), 0755);
    const qeltest::RunResult x = qeltest::Run({"/usr/bin/dpkg-deb", "-x", deb_, root_});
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
    const qeltest::RunResult r = qeltest::Run({"/bin/bash", QEL_SAMPLE_SCRIPT, kTool, "/usr/vorn/etc"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // vorn-webapi call of the installed host, with its default module.
  Json::Value Call(const std::vector<std::string>& options, const std::string& method,
                   const std::vector<std::string>& params) {
    std::vector<std::string> argv = {kHost, "call"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"VORN.QEL.Server.Pair", "1", method});
    argv.insert(argv.end(), params.begin(), params.end());
    const qeltest::RunResult r = qeltest::Run(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return qeltest::ParseJson(r.out);
  }

  std::string deb_;
  std::string root_;
};

TEST_F(InstalledPackage, ProgramsRunWithProductionPathsAndLock) {
  for (const std::string& program : {kHost, kTool}) {
    const qeltest::RunResult r = qeltest::Run({program, "--version"});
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
  EXPECT_EQ(all["data"]["clients"][0]["additional"]["sync_shares"], qeltest::ParseJson(R"(["docs","photos"])"));

  // Workers of another user reach the installed module, and its privileged
  // sections the registry.
  const Json::Value bob = Call({"--user", "nobody"}, "get", {"id=c1002"});
  EXPECT_EQ(bob["data"]["clients"][0]["name"], "Bob Workstation") << bob;

  EXPECT_EQ(Call({}, "delete", {"id=c1003", "id_type=client"})["success"], true);
  EXPECT_EQ(Call({}, "list", {})["data"]["total"], 2);
}

TEST_F(InstalledPackage, ServiceUnitVerifiesAgainstTheInstalledProgram) {
  const std::string unit = root_ + "/lib/systemd/system/vorn-webapi.service";
  ASSERT_TRUE(qeltest::FileExists(unit));
  const qeltest::RunResult r = qeltest::Run({"/usr/bin/systemd-analyze", "verify", "--man=no", unit});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("vorn-webapi"), std::string::npos) << r.err;
  // What the service needs to work: root with --user, identity changes
  // allowed, and the host's IPC namespace (the registry lock is shared with
  // the product's other programs).
  const std::string text = qeltest::ReadFile(unit);
  EXPECT_NE(text.find("ExecStart=/usr/vorn/bin/vorn-webapi serve --user "), std::string::npos);
  EXPECT_NE(text.find("CAP_SETUID CAP_SETGID"), std::string::npos);
  for (const char* forbidden : {"\nUser=", "\nPrivateIPC=", "\nPrivateUsers=", "\nDynamicUser="}) {
    EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
  }
}

TEST_F(InstalledPackage, MaintainerScriptsAreShellAndTheServiceUserIsMade) {
  const std::string control = qeltest::MakeTempDir();
  const qeltest::RunResult e = qeltest::Run({"/usr/bin/dpkg-deb", "-e", deb_, control});
  ASSERT_EQ(e.status, 0) << e.err;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const qeltest::RunResult check = qeltest::Run({"/bin/sh", "-n", control + "/" + script});
    EXPECT_EQ(check.status, 0) << check.err;
  }
  EXPECT_NE(qeltest::ReadFile(control + "/postinst").find("adduser --system --group --no-create-home"),
            std::string::npos);
  const qeltest::RunResult depends = qeltest::Run({"/usr/bin/dpkg-deb", "-f", deb_, "Depends"});
  EXPECT_NE(depends.out.find("adduser"), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("libjsoncpp"), std::string::npos) << depends.out;
  // The unit's default --user is the user that postinst makes.
  EXPECT_NE(qeltest::ReadFile(root_ + "/lib/systemd/system/vorn-webapi.service").find("VORN_WEBAPI_USER=vorn-webapi "),
            std::string::npos);
  EXPECT_NE(qeltest::ReadFile(control + "/postinst").find("getent passwd vorn-webapi"), std::string::npos);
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
    const std::string gz = root_ + "/usr/vorn/share/man/man1/" + row.page + ".1.gz";
    const qeltest::RunResult page = qeltest::Run({"/bin/gzip", "-dc", gz});
    ASSERT_EQ(page.status, 0) << page.err;
    for (const std::string& text : row.has) EXPECT_NE(page.out.find(text), std::string::npos) << text;
  }
}

}  // namespace

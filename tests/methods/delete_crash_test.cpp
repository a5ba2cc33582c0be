// Writers killed at every step of every registry write of a "delete", in
// turn: the host runs the call with QUOR_CRASH=STEP@N, which makes the core
// library SIGKILL the process right after the N-th passage of STEP, for N
// = 1, 2, ... until the call runs to its end. After every kill the registry
// is byte for byte one of the states that a prefix of the call's writes
// gives, it parses, the registry lock is free, and the next writer removes
// any temporary file. Both ways of writing a new version are swept: the
// unnamed temporary file (O_TMPFILE) and the named one (QUOR_NAMED_TEMP).
#include <gtest/gtest.h>
#include <quor/quor.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "delete_fixture.h"
#include "test_support.h"

namespace {

using qeltest::LockValue;
using qeltest::Registry;
using qeltest::WriteRegistry;

// Makes each new version longer than one write of the crash hook (4096
// bytes), so that a kill lands between two writes of the same text.
const std::string kPad = "[PAD]\nfill=" + std::string(6000, 'x') + "\n";

// The host's arguments NAME=VALUE for the parameters.
std::vector<std::string> HostArgs(const Json::Value& params) {
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  std::vector<std::string> args;
  for (const std::string& name : params.getMemberNames())
    args.push_back(name + "=" + Json::writeString(compact, params[name]));
  return args;
}

const char* const kSteps[] = {"create", "write", "owner", "mode", "flush", "link", "rename", "dirflush", "unlock"};

const std::string kDir = std::string(VORN_ROOT) + "/etc";
const std::string kTemp = ".vornQEL.info.new";

bool TemporaryFileLeft() { return qeltest::FileExists(kDir + "/" + kTemp); }

TEST(DeleteCrash, KilledAtEveryStepLeavesAPrefixStateAndAFreeLock) {
  int kills = 0;
  for (const qeltest::WriteCase& sweep : qeltest::WriteCases(kPad)) {
    for (bool named : {false, true}) {
      int sweep_kills = 0, leftovers = 0;
      std::set<std::string> seen;
      for (const char* step : kSteps) {
        for (int n = 1;; ++n) {
          const std::string point = std::string(step) + "@" + std::to_string(n);
          SCOPED_TRACE(std::string(sweep.name) + (named ? ", named temporary file, " : ", O_TMPFILE, ") + point);
          ASSERT_LT(n, 50) << "the call never ran to its end";
          WriteRegistry(sweep.before);
          const qeltest::RunResult r = qeltest::CallHost(
              "delete", HostArgs(sweep.params), {}, {{"QUOR_CRASH", point}, {"QUOR_NAMED_TEMP", named ? "1" : ""}});
          if (r.status != 128 + SIGKILL) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(Registry(), sweep.states.back());
            break;
          }
          ++sweep_kills;
          const std::string text = Registry();
          seen.insert(text);
          ASSERT_NE(std::find(sweep.states.begin(), sweep.states.end(), text), sweep.states.end())
              << "not a prefix state:\n" << text.substr(0, 600);
          EXPECT_GE(QUORFileCheck(qeltest::RegistryPath().c_str(), nullptr, nullptr, 0), 0);
          EXPECT_EQ(LockValue(), 1) << "the killed writer's lock is held";
          leftovers += TemporaryFileLeft();
          // The next writer, under the library's lock, removes the leftover.
          QUOR_HASH* h = QUORSzHashAlloc(1024);
          ASSERT_EQ(QUORSzHashSetValue(&h, "k", "v"), 0);
          EXPECT_GT(QUORFileAddSection(qeltest::RegistryPath().c_str(), "next", h, 0), 0);
          QUORSzHashFree(h);
          EXPECT_EQ(Registry(), text + "[next]\nk=v\n");
          EXPECT_FALSE(TemporaryFileLeft()) << "the next writer left the temporary file";
        }
      }
      std::printf("%s, %s: %d kills, %d left a temporary file\n", sweep.name,
                  named ? "named temporary file" : "O_TMPFILE", sweep_kills, leftovers);
      // Every prefix of the writes was met; between creation and rename a
      // named temporary file is always left.
      EXPECT_EQ(seen, std::set<std::string>(sweep.states.begin(), sweep.states.end())) << sweep.name;
      if (named) EXPECT_GT(leftovers, 0);
      kills += sweep_kills;
    }
  }
  std::printf("%d kills in all\n", kills);
}

}  // namespace

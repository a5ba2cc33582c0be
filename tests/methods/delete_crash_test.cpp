// Writers killed at every step of every registry write of a "delete", in
// turn: the host runs the call with QUOR_CRASH=STEP@N, which makes the core
// library SIGKILL the process right after the N-th passage of STEP, for N
// = 1, 2, ... until the call runs to its end. After every kill the registry
// is byte for byte the state before the call or after one of its holds of
// the registry lock (the writes of one hold reach the file together at its
// end: a client is either still paired or wholly released), it parses, and
// the registry lock is free; the same call run again
// finishes what the killed one began (an interrupted release included) and,
// as the next writer, removes any temporary file. Both ways of writing a new version are swept: the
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

using vorn::test::LockValue;
using vorn::test::Registry;
using vorn::test::WriteRegistry;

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

const char* const kSteps[] = {"defer", "create", "write", "owner", "mode", "flush", "link", "rename", "dirflush", "unlock"};

const std::string kDir = std::string(VORN_ROOT) + "/etc";
const std::string kTemp = ".vornQEL.info.new";

bool TemporaryFileLeft() { return vorn::test::FileExists(kDir + "/" + kTemp); }

TEST(DeleteCrash, KilledAtEveryStepLeavesTheStateOfAHoldsEndAndAFreeLock) {
  int kills = 0;
  std::vector<vorn::test::WriteCase> sweeps = vorn::test::WriteCases(kPad);
  sweeps.push_back(vorn::test::TwoClientsCase(kPad));
  for (const vorn::test::WriteCase& sweep : sweeps) {
    for (bool named : {false, true}) {
      int sweep_kills = 0, leftovers = 0;
      std::set<std::string> seen;
      for (const char* step : kSteps) {
        for (int n = 1;; ++n) {
          const std::string point = std::string(step) + "@" + std::to_string(n);
          SCOPED_TRACE(std::string(sweep.name) + (named ? ", named temporary file, " : ", O_TMPFILE, ") + point);
          ASSERT_LT(n, 50) << "the call never ran to its end";
          WriteRegistry(sweep.before);
          const vorn::test::RunResult r = vorn::test::CallHost(
              "delete", HostArgs(sweep.params), {}, {{"QUOR_CRASH", point}, {"QUOR_NAMED_TEMP", named ? "1" : ""}});
          if (r.status != 128 + SIGKILL) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(Registry() == sweep.states.back()) << Registry().substr(0, 600);
            break;
          }
          ++sweep_kills;
          const std::string text = Registry();
          seen.insert(text);
          ASSERT_NE(std::find(sweep.held.begin(), sweep.held.end(), text), sweep.held.end())
              << "not the state before the call or after a hold of the lock:\n" << text.substr(0, 600);
          EXPECT_GE(QUORFileCheck(vorn::test::RegistryPath().c_str(), nullptr, nullptr, 0), 0);
          EXPECT_EQ(LockValue(), 1) << "the killed writer's lock is held";
          leftovers += TemporaryFileLeft();
          // Whenever a temporary file is left, a write of the call is still to
          // come: the call run again does it, removing the leftover first.
          // (Run again after a finished conversion, the call would release.)
          if (text != sweep.states.back()) {
            const vorn::test::RunResult again = vorn::test::CallHost("delete", HostArgs(sweep.params), {},
                                                               {{"QUOR_NAMED_TEMP", named ? "1" : ""}});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_TRUE(Registry() == sweep.states.back()) << "the call run again did not finish:\n"
                                                           << Registry().substr(0, 600);
          }
          EXPECT_FALSE(TemporaryFileLeft()) << "a temporary file stays";
        }
      }
      std::printf("%s, %s: %d kills, %d left a temporary file\n", sweep.name,
                  named ? "named temporary file" : "O_TMPFILE", sweep_kills, leftovers);
      // Every hold's end was met; between creation and rename a named
      // temporary file is always left.
      EXPECT_TRUE(seen == std::set<std::string>(sweep.held.begin(), sweep.held.end()))
          << sweep.name << ": " << seen.size() << " of the states met";
      if (named) {
        EXPECT_GT(leftovers, 0);
      }
      kills += sweep_kills;
    }
  }
  std::printf("%d kills in all\n", kills);
}

}  // namespace

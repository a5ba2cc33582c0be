// The registry's writers against each other: the module's "delete" and
// qel-registry's add, each in processes of its own, while the registry lock
// is taken away from under them.
#include <gtest/gtest.h>
#include <quor/quor.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn/webapi.h>

#include <cerrno>
#include <string>
#include <vector>

#include "frame/handlers.h"
#include "registry/registry.h"
#include "registry_writer.h"
#include "test_support.h"

namespace {

namespace reg = VORN_QEL::registry;

using vorn::test::Spawn;
using vorn::test::Wait;

// A key of a section as a reader of the registry sees it ("-" when missing).
std::string Value(const std::string& section, const char* key) {
  QUOR_HASH* h = QUORSzHashAlloc(16);
  std::string value = "-";
  if (QUORFileGetSection(vorn::test::RegistryPath().c_str(), section.c_str(), &h) >= 0) {
    if (const char* v = QUORSzHashGetValue(h, key)) value = v;
  }
  QUORSzHashFree(h);
  return value;
}

// Removes the registry lock's set whenever there is one, until killed:
// from each removal on, a holder of the removed set and the next holder of
// the new one overlap.
pid_t SpawnRemover() {
  return Spawn([] {
    for (;;) {
      const int sem = semget(reg::kLockKey, 1, 0);
      if (sem >= 0) semctl(sem, 0, IPC_RMID);
      usleep(200);
    }
    return 0;
  });
}

// Clients old0.. each own kShares shares; in each round, a "delete" of old_i
// runs beside an add that takes its first shares over for the client new_i
// (--force) and pairs it with a share of its own, while the lock's set is
// removed again and again. Whichever of the two comes first, the shares
// taken over and the new share end paired with new_i and the others of
// old_i released: a delete that read a share before the add wrote it and
// released it after loses the pairing.
TEST(RegistryWriters, NoPairingIsLostWhenTheLockIsRemovedUnderDeletesAndAdds) {
  constexpr int kClients = 3, kShares = 24, kTaken = 12, kRounds = 12;
  const auto share = [](int client, int s) { return "s" + std::to_string(client) + "_" + std::to_string(s); };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
    for (int c = 0; c < kClients; ++c) {
      text += "[CLIENTID_old" + std::to_string(c) + "]\nServerName=Old\n";
      for (int s = 0; s < kShares; ++s) {
        text += "[SHARE_" + share(c, s) + "]\nRunningID=old" + std::to_string(c) + "\nCompleteID=old" +
                std::to_string(c) + "\n";
      }
    }
    vorn::test::WriteFile(vorn::test::RegistryPath(), text);
    const pid_t remover = SpawnRemover();
    std::vector<pid_t> writers;
    for (int c = 0; c < kClients; ++c) {
      writers.push_back(Spawn([c] {
        VORN::APIRequest request;
        Json::Value ids(Json::arrayValue);
        ids.append("old" + std::to_string(c));
        request.SetParam("id", ids);
        request.SetParam("id_type", "");
        VORN::APIResponse response;
        DeletePairV1(&request, &response);
        return response.IsSuccess() ? 0 : 1;
      }));
      writers.push_back(Spawn([c, &share] {
        vorn::tool::PairingRequest request{"new" + std::to_string(c), "New", {"own" + std::to_string(c)}, true};
        for (int s = 0; s < kTaken; ++s) request.shares.push_back(share(c, s));
        return vorn::tool::AddPairing(vorn::test::RegistryPath(), request).status;
      }));
    }
    for (pid_t pid : writers) EXPECT_EQ(Wait(pid), 0);
    kill(remover, SIGKILL);
    Wait(remover);
    for (int c = 0; c < kClients; ++c) {
      const std::string fresh = "new" + std::to_string(c);
      EXPECT_EQ(Value("CLIENTID_" + fresh, "ServerName"), "New");
      EXPECT_EQ(Value("SHARE_own" + std::to_string(c), "RunningID"), fresh);
      for (int s = 0; s < kShares; ++s) {
        SCOPED_TRACE(share(c, s));
        const std::string section = "SHARE_" + share(c, s);
        const std::string owner = s < kTaken ? fresh : "";
        EXPECT_EQ(Value(section, "RunningID"), owner);
        EXPECT_EQ(Value(section, "CompleteID"), owner);
      }
    }
    if (HasFailure()) break;
  }
}

}  // namespace

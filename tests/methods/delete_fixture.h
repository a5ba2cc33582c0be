// Registries and checks shared by the tests of the method "delete".
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <quor/quor.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "registry/registry.h"
#include "test_support.h"

namespace vorn::test {

// The multi-source layout. c1 synchronises "docs" and "music", c2 "photos"
// and c3 the share with the empty name. "share_x" and "OTHER" are no share
// sections; the comment, blank line and foreign keys must survive.
inline const std::string kMulti =
    "; pairing registry\n"
    "[PairedClientInfo]\n"
    "clientID=QELMULTI-SRC-SUPPORT\n"
    "serverName=QELMULTI-SRC-SUPPORT\n"
    "Version=3\n"
    "\n"
    "[CLIENTID_c1]\n"
    "ServerName=Office PC\n"
    "[CLIENTID_c2]\n"
    "ServerName=Laptop\n"
    "[SHARE_docs]\n"
    "RunningID=c1\n"
    "CompleteID=c1\n"
    "Path=/share/docs\n"
    "[SHARE_photos]\n"
    "CompleteID=c9\n"
    "RunningID=c2\n"
    "[SHARE_music]\n"
    "RunningID=c1\n"
    "CompleteID=\n"
    "Extra=1\n"
    "[SHARE_]\n"
    "RunningID=c3\n"
    "CompleteID=c3\n"
    "[share_x]\n"
    "RunningID=c1\n"
    "CompleteID=c1\n"
    "[OTHER]\n"
    "RunningID=c1\n";

// The older single-client layout, with a foreign key in "PairedClientInfo".
inline const std::string kOlder =
    "[PairedClientInfo]\n"
    "clientID=c1\n"
    "serverName=Office PC\n"
    "Version=2\n"
    "[SHARE_docs]\n"
    "RunningID=c1\n"
    "CompleteID=c1\n";

// kOlder after the client section was added (first write of a conversion).
inline const std::string kOlderWithClient = kOlder + "[CLIENTID_c1]\nServerName=Office PC\n";

// kOlder fully converted to the multi-source layout.
inline const std::string kConverted =
    "[PairedClientInfo]\n"
    "clientID=QELMULTI-SRC-SUPPORT\n"
    "serverName=QELMULTI-SRC-SUPPORT\n"
    "Version=2\n"
    "[SHARE_docs]\n"
    "RunningID=c1\n"
    "CompleteID=c1\n"
    "[CLIENTID_c1]\n"
    "ServerName=Office PC\n";

// `text` with the value of each (section, key) line emptied; every other
// byte kept. Sections are matched by their whole header line.
inline std::string Blank(const std::string& text, const std::set<std::pair<std::string, std::string>>& keys) {
  std::istringstream in(text);
  std::string out, line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') section = line.substr(1, line.size() - 2);
    const size_t eq = line.find('=');
    if (eq != std::string::npos && keys.count({section, line.substr(0, eq)}) != 0) line.resize(eq + 1);
    out += line + "\n";
  }
  return out;
}

// `text` with "RunningID" and "CompleteID" emptied in the named shares.
inline std::string Released(const std::string& text, const std::vector<std::string>& shares) {
  std::set<std::pair<std::string, std::string>> keys;
  for (const std::string& share : shares) {
    keys.insert({"SHARE_" + share, "RunningID"});
    keys.insert({"SHARE_" + share, "CompleteID"});
  }
  return Blank(text, keys);
}

// A call of "delete" that writes, with every state that a prefix of its
// writes gives, in order: the first is `before`, the last the result of the
// whole call. A failure in the middle of the call must leave one of them.
// The writes made under one hold of the registry lock reach the file
// together at its end, so a kill leaves one of `held`: `before` and the
// state after each hold. `tail` is appended to every registry (a padding
// section, say).
struct WriteCase {
  const char* name;
  std::string before;
  Json::Value params;  // "id" and "id_type"
  std::vector<std::string> states;
  std::vector<std::string> held;
  // Further results of a call whose buffer operations fail: the conversion
  // ignores a failure to set "serverName" and writes "clientID" alone.
  std::vector<std::string> faulted = {};
};

inline Json::Value DeleteParams(const char* id, const char* id_type) {
  Json::Value params(Json::objectValue);
  params["id"].append(id);
  params["id_type"] = id_type;
  return params;
}

inline std::vector<WriteCase> WriteCases(const std::string& tail = "") {
  const std::string multi = kMulti + tail;
  const std::string older = kOlder + tail;
  const std::string with_client = older + "[CLIENTID_c1]\nServerName=Office PC\n";
  std::string converted = with_client;
  const std::string old_ids = "clientID=c1\nserverName=Office PC\n";
  std::string marked = with_client;
  marked.replace(marked.find(old_ids), old_ids.size(), "clientID=QELMULTI-SRC-SUPPORT\nserverName=Office PC\n");
  converted.replace(converted.find(old_ids), old_ids.size(),
                    "clientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n");
  return {
      {"delete of a client with two shares", multi, DeleteParams("c1", ""),
       {multi, Blank(multi, {{"SHARE_docs", "RunningID"}}), Released(multi, {"docs"}),
        Blank(Released(multi, {"docs"}), {{"SHARE_music", "RunningID"}}), Released(multi, {"docs", "music"})},
       {multi, Released(multi, {"docs", "music"})}},
      {"delete of a share", multi, DeleteParams("photos", "sync_share"),
       {multi, Blank(multi, {{"SHARE_photos", "RunningID"}}), Released(multi, {"photos"})},
       {multi, Released(multi, {"photos"})}},
      // Each of the conversion's two writes takes the lock of its own.
      {"conversion of the older layout", older, DeleteParams("c1", ""), {older, with_client, converted},
       {older, with_client, converted}, {marked}},
  };
}

// A "delete" of c1 and c2, one hold of the lock each. Its writes' prefixes
// are not all a failure may leave (a failure with c1 still lets c2 be
// released), so only kills are swept with it.
inline WriteCase TwoClientsCase(const std::string& tail = "") {
  const std::string multi = kMulti + tail;
  Json::Value params = DeleteParams("c1", "");
  params["id"].append("c2");
  return {"delete of two clients", multi, params,
          {multi, Blank(multi, {{"SHARE_docs", "RunningID"}}), Released(multi, {"docs"}),
           Blank(Released(multi, {"docs"}), {{"SHARE_music", "RunningID"}}), Released(multi, {"docs", "music"}),
           Blank(Released(multi, {"docs", "music"}), {{"SHARE_photos", "RunningID"}}),
           Released(multi, {"docs", "music", "photos"})},
          {multi, Released(multi, {"docs", "music"}), Released(multi, {"docs", "music", "photos"})}};
}

inline void WriteRegistry(const std::string& text, mode_t mode = 0644) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), text, mode);
}
inline std::string Registry() { return vorn::test::ReadFile(vorn::test::RegistryPath()); }

// The texts of `logged` lines that this source wrote, with "delete:LINE "
// taken off; a line of another source fails the test.
inline std::vector<std::string> DeleteLines(const std::vector<std::string>& logged) {
  static const std::regex kPrefix("^delete:[0-9]+ (.*)$");
  std::vector<std::string> texts;
  for (const std::string& line : logged) {
    std::smatch m;
    if (std::regex_match(line, m, kPrefix)) {
      texts.push_back(m[1]);
    } else {
      ADD_FAILURE() << "unexpected log line: " << line;
    }
  }
  return texts;
}

// The lines "vorn-webapi --log-stderr" copied to stderr ("IDENT[PID]: TEXT"),
// as TEXT.
inline std::vector<std::string> StderrLogLines(const std::string& err) {
  static const std::regex kLine("^vorn-webapi\\[[0-9]+\\]: (.*)$");
  std::vector<std::string> texts;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) texts.push_back(m[1]);
  }
  return texts;
}

// The registry lock's value in this IPC namespace: 1 when free, 0 when held,
// -1 before anyone opened it.
inline int LockValue() {
  const int sem = semget(VORN_QEL::registry::kLockKey, 1, 0);
  return sem < 0 ? -1 : semctl(sem, 0, GETVAL);
}

// How many processes wait to take the registry lock.
inline int LockWaiters() {
  const int sem = semget(VORN_QEL::registry::kLockKey, 1, 0);
  return sem < 0 ? 0 : semctl(sem, 0, GETNCNT);
}

}  // namespace vorn::test

// The sessions of vorn-webapi serve: one for each login, kept in the front
// end's memory only (a restart ends them all).
//
// A session is known by its cookie value, a random secret that only the
// browser holding it and this table know; the table keeps only a SHA-256 of
// it, so that looking one up takes no time that depends on the secret. Each
// session also has a label ("session:" and 8 hex digits, random, distinct
// among the open sessions) that names it in the audit journal and in the
// list of sessions: the label does not lead to the cookie.
//
// A session ends when it was not used for `idle`, when it is older than
// `max_age`, when it is ended (logout, End(), EndKind() on a token change),
// or when `limit` sessions are open and a new one is made: the one made
// first goes. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::serve {

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::seconds idle{8 * 3600};
    std::chrono::seconds max_age{7 * 24 * 3600};
    size_t limit = 10000;
  };

  enum class Kind { kFull, kReadOnly };

  // What the list of sessions shows of one (never its cookie).
  struct Info {
    std::string label;
    Kind kind = Kind::kFull;
    std::chrono::system_clock::time_point created;
    std::chrono::system_clock::time_point last_used;
    std::string remote;  // the address it was last used from
  };

  explicit SessionTable(Options options) : options_(options) {}
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Opens a session of `kind` for a login from `remote` with the token of
  // `epoch` (see EndKind): true with its cookie value and label; false when
  // that token has been replaced meanwhile, or no randomness could be had.
  bool Create(Kind kind, uint64_t epoch, const std::string& remote, std::string* cookie, std::string* label);

  // Whether `cookie` names an open session: true with its kind and label,
  // and its last use (from `remote`) set to now. A session found expired
  // ends here.
  bool Use(const std::string& cookie, const std::string& remote, Kind* kind, std::string* label);

  // Ends the session of `cookie`; whether one was open.
  bool EndCookie(const std::string& cookie);
  // Ends the session labelled `label`; whether one was open.
  bool EndLabel(const std::string& label);
  // Ends every session but the one labelled `keep` ("": every one); how many.
  size_t EndOthers(const std::string& keep);
  // Ends every session of `kind` opened with a token older than `epoch`,
  // and refuses to open one with such a token from then on: a token change
  // gives the new token a higher epoch (FrontendConfig) before it is used,
  // so a login that began with the old one cannot outlast the change.
  void EndKind(Kind kind, uint64_t epoch);

  const Options& options() const { return options_; }

  // The open sessions, the one made first first.
  std::vector<Info> List();

 private:
  struct Session {
    Info info;
    uint64_t order = 0;  // when it was made, among the table's sessions
    uint64_t epoch = 0;  // of the token it was opened with
    Clock::time_point created;
    Clock::time_point last_used;
  };
  using Map = std::unordered_map<std::string, Session>;  // by the digest of the cookie

  bool Expired(const Session& session, Clock::time_point now) const;
  void DropExpired(Clock::time_point now);  // mu_ held
  bool LabelInUse(const std::string& label) const;  // mu_ held

  const Options options_;
  std::mutex mu_;
  Map sessions_;
  uint64_t next_order_ = 0;
  uint64_t epochs_[2] = {0, 0};  // by Kind: the oldest token epoch still in use
};

// How the list of sessions names `kind`: "full" or "read-only".
const char* SessionKindName(SessionTable::Kind kind);

}  // namespace vorn::serve

// Ending pairings on several servers at once: the request, each item's
// outcome, and the rules that decide them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "fleet/fanout.h"

namespace vorn::fleet {

struct ReleaseItem {
  std::string server;
  std::string id;  // a client id, or a share name with id_type "sync_share" (bytes, not only UTF-8)
};

struct ReleaseRequest {
  std::vector<ReleaseItem> items;
  std::string id_type;  // "" (clients) or "sync_share"
  std::string view;     // the tag of the view the operator saw; "" to act on each server's state now
  bool dry_run = false;
  // Named to each server with the delete (X-Vorn-Console, X-Vorn-Operator),
  // which its audit line keeps; "" for none. Not read from the request body.
  std::string console;
  std::string operator_name;
};

// Parses {"items": [{"server", "id"}], "id_type", "view", "dry_run"}; ids
// as the console's answers write them ("\udcXX" for a byte that is not
// UTF-8). False with *error for any other shape (an empty list included).
[[nodiscard]] bool ParseReleaseRequest(const std::string& body, ReleaseRequest* request, std::string* error);

enum class Outcome {
  kReleased,     // the read-back no longer shows it
  kStillPaired,  // the read-back still shows it
  kUnknown,      // the delete may have run, and the read-back failed
  kFailed,       // the delete did not run (refused, or its answer says so)
  kRefused,      // nothing was sent: the server is not current, is view-only, or its view changed
  kWouldRelease, // dry run: the server would be asked; it shows the item now
  kNotListed,    // dry run: the server would be asked, but does not show the item now
};
const char* OutcomeName(Outcome outcome);  // "released", "still_paired", "unknown", "failed", "refused", ...

struct ItemOutcome {
  ReleaseItem item;
  Outcome outcome = Outcome::kUnknown;
  std::string reason;  // why, for everything but released and would_release
};

// How a "delete" answer bears on its items.
enum class DeleteEnd {
  kDone,       // 200 {"success": true}
  kMayHaveRun, // no answer (timed out, connection lost), 500, 504: the read-back tells
  kNotRun,     // refused before it ran (401, 403, 4xx), or an error envelope of its own
};

// Decides the delete's end from its response (a transfer that never reached
// the server did not run it). *reason says why for anything but kDone. Pure.
[[nodiscard]] DeleteEnd JudgeDelete(const Response& r, std::string* reason);

// What the server's own read-back of a delete says of one id: the outcome
// it keeps for the delete's X-Request-Id (GET /webapi/outcome).
enum class ReadBack { kGone, kStillPaired, kNeverPaired };

// The lists of a kept outcome: each id named in "gone", "still_paired" or
// "never_paired" (bytes again where the answer wrote "\udcXX"). False when
// the body is not a finished outcome with its lists (the call still runs,
// "read_back_failed", an error envelope); the caller then reads back itself.
[[nodiscard]] bool ReadOutcome(const std::string& body, std::map<std::string, ReadBack>* by_id);

// One item's outcome from the delete's end and the read-back: `read_back_ok`
// says whether the read-back answered; `present` whether it shows the item. Pure.
[[nodiscard]] Outcome Classify(DeleteEnd end, bool read_back_ok, bool present);

// {"items": [{"server", "id", "outcome", "reason"?}], "dry_run", "counts": {outcome: n}}
Json::Value OutcomeAnswer(const std::vector<ItemOutcome>& outcomes, bool dry_run);

}  // namespace vorn::fleet

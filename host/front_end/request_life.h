// The life of one request in the HTTP front end, as named phases, and the
// two decisions that move it on: what to do with its head (PlanHead), and
// what comes next at each event the HTTP library reports (Decide). Both are
// pure: the front end gathers the facts, carries out the step, and keeps
// no other flag of where a request stands.
//
//   kStarted --head--> kReceiving --data--> kReceiving (take) | kDiscarding (413)
//      |  (let in; also a route needing no body, none announced)
//      |                   |--body end--> run the route's handler
//      |                   |                 |--> kRunning (suspended) --resumed--> answer
//      |                   |                 '--> answer
//      |--head answered on it, no body announced--> kDecided --body end--> answer
//      |--head announcing a body, or refused itself--> answered (or its route run) on it, closing
//      '--(turned away at its connection's start)--> kTurnedAway: dropped at once
//   answer: kHeld (suspended while the login throttle holds it) --resumed--> kAnswered
//           or kAnswered at once
//
// The HTTP library reports a request's head, then each part of its body,
// then its end (at once when there is none). An answer handed to it on the
// head's report ends its connection, unread body or not; so only a request
// whose connection must end anyway is answered there, and every other one
// at its end, which keeps the connection for the next request.
#pragma once

#include <cstddef>

namespace vorn::serve {

enum class Phase {
  kStarted,     // its request line is in; its head not yet looked at
  kReceiving,   // let in on its head: its body is being read
  kDiscarding,  // its body went past the limit: answered 413, the rest is read and dropped
  kDecided,     // answered on its head, which announced no body: the answer goes out at the body's end
  kRunning,     // with its route's handler, which answers it later (the connection suspended)
  kFinished,    // the handler answered; the connection is resumed to send it
  kHeld,        // answered, the answer held back until due (the connection suspended)
  kAnswered,    // its answer is handed to the HTTP library
  kTurnedAway,  // on a connection answered 503 at its start: never read, never run
};

enum class Event {
  kHead,     // its head was read and looked at (PlanHead)
  kData,     // a part of its body came
  kBodyEnd,  // its body is in whole, or there is none
  kHandled,  // its route's handler returned (run on the head, or on the body)
  kResumed,  // its connection was resumed: a held answer is due, or the handler answered
};

// What the front end knows of a request when it asks Decide().
struct LifeFacts {
  bool answered_on_head = false;  // kHead: the front end answered the head itself (a limit, PlanHead)
  bool body_announced = false;    // kHead: the head announces a body (not Content-Length: 0)
  bool past_max_body = false;     // kData: this part takes the body past the limit
  bool handler_kept = false;      // kHandled: the handler took the request, to answer it later
  bool not_due = false;           // its answer is not due yet (the login throttle holds it back)
  bool needs_no_body = false;     // kHead: the route's handler answers on the head alone (HeadStep::kAnswer)
  bool head_refused = false;      // kHead: the head itself is unusable (its size, its framing): nothing more is read
};

enum class Action {
  kDrop,      // end the request here, unread and unrun (the library ends the connection)
  kWait,      // nothing now: wait for the next part
  kTake,      // keep this part of the body
  kSkip,      // drop this part of the body
  kRun,       // run the route's handler on the head and body
  kSuspend,   // suspend the connection: the handler answers later
  kHoldBack,  // suspend the connection until the answer is due
  kSend,      // send the answer now
};

struct Step {
  Phase next;
  Action action;
  bool close = false;  // the answer ends the connection
  int status = 0;      // the front end's own answer to set now; 0 for none
};

// The step of a request in `phase` at `event`. A turned-away request is
// dropped at every event. A head answered on its own, or whose route needs
// no body, is answered there and ends the connection when it announced a
// body (none of that body may be taken for the next request) or was refused
// itself; otherwise its answer waits for its end, and the connection stays
// open. A body past the limit is answered 413, read to its end and dropped,
// and ends the connection. An event that cannot come in `phase` drops the
// request.
[[nodiscard]] Step Decide(Phase phase, Event event, const LifeFacts& facts);

// Whether a request in `phase` has its answer (what its access line and the
// metrics count).
[[nodiscard]] bool HasAnswer(Phase phase);

// ---------------------------------------------------------------- the head

// The body a route takes.
enum class BodyUse {
  kNone,   // none: it is answered on the head, and a body sent all the same ends the connection
  kForm,   // a small form needing no credential (at most kFormBodyLimit), from the login bodies' memory
  kLarge,  // up to the front end's max_body, from the body memory; always read, even empty
};
inline constexpr size_t kFormBodyLimit = 4096;

// Who may use a route; the front end checks it on the head.
enum class Credential {
  kNone,  // anyone: the route judges a credential it is given itself
  kAny,   // the token, the read-only token, or a session of either (a cookie from the page's origin)
  kFull,  // the token or a session opened with it; a read-only one is answered 403 code 107
};

enum class Verdict { kNotAsked, kAllowed, kRefused };

struct HeadFacts {
  bool route_found = false;
  bool method_allowed = false;  // the route answers the request's method
  Credential credential = Credential::kNone;
  Verdict verdict = Verdict::kNotAsked;  // of the credential, once asked (kAskCredential)
  BodyUse body = BodyUse::kNone;
  bool route_reads_body = true;  // kForm: the route's own view, on the head, of whether it needs the body
  size_t body_size = 0;          // Content-Length, or max_body for a chunked body
};

enum class HeadStep {
  kNotFound,       // 404
  kNotAllowed,     // 405, with the route's methods in Allow
  kAskCredential,  // check the credential, then ask again with the verdict
  kRefused,        // the credential's refusal (401, 403), set when it was checked
  kTooLarge,       // 413
  kAnswer,         // run the route's handler now, on the head
  kReadBody,       // reserve the body's memory (503 when there is none), then read the body
};

// In this order: the route, the method, the credential, the body.
[[nodiscard]] HeadStep PlanHead(const HeadFacts& facts);

}  // namespace vorn::serve

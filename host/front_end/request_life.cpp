#include "front_end/request_life.h"

namespace vorn::serve {
namespace {

// The answer is decided: out now, or held back while it is not due.
Step Answer(const LifeFacts& facts, bool close = false) {
  return facts.not_due ? Step{Phase::kHeld, Action::kHoldBack, close} : Step{Phase::kAnswered, Action::kSend, close};
}

}  // namespace

Step Decide(Phase phase, Event event, const LifeFacts& facts) {
  const Step drop{phase, Action::kDrop};
  switch (phase) {
    case Phase::kStarted: {
      // Answered on the head, which closes: a body announced all the same is not read.
      if (event == Event::kHandled) {
        return facts.handler_kept ? Step{Phase::kRunning, Action::kSuspend, true} : Answer(facts, true);
      }
      if (event != Event::kHead) return drop;
      const bool closing = facts.body_announced || facts.head_refused;
      if (facts.answered_on_head) return closing ? Answer(facts, true) : Step{Phase::kDecided, Action::kWait};
      if (facts.needs_no_body && closing) return {Phase::kStarted, Action::kRun};
      return {Phase::kReceiving, Action::kWait};
    }
    case Phase::kReceiving:
      if (event == Event::kData) {
        return facts.past_max_body ? Step{Phase::kDiscarding, Action::kSkip, true, 413}
                                   : Step{Phase::kReceiving, Action::kTake};
      }
      if (event == Event::kBodyEnd) return {Phase::kReceiving, Action::kRun};
      if (event == Event::kHandled) {
        return facts.handler_kept ? Step{Phase::kRunning, Action::kSuspend} : Answer(facts);
      }
      return drop;
    case Phase::kDiscarding:
      if (event == Event::kData) return {Phase::kDiscarding, Action::kSkip};
      if (event == Event::kBodyEnd) return Answer(facts);
      return drop;
    case Phase::kDecided:
      return event == Event::kBodyEnd ? Answer(facts) : drop;
    case Phase::kFinished:
      return event == Event::kResumed ? Answer(facts) : drop;
    case Phase::kHeld:
      // Resumed when due: the answer goes out; what came of a body is dropped.
      return event == Event::kResumed ? Step{Phase::kAnswered, Action::kSend} : drop;
    case Phase::kRunning:     // suspended: the library reports nothing until the handler answered
    case Phase::kAnswered:    // nothing more is due
    case Phase::kTurnedAway:  // its client was told 503 already
      return drop;
  }
  return drop;
}

bool HasAnswer(Phase phase) {
  switch (phase) {
    case Phase::kDiscarding:
    case Phase::kDecided:
    case Phase::kFinished:
    case Phase::kHeld:
    case Phase::kAnswered:
    case Phase::kTurnedAway:
      return true;
    case Phase::kStarted:
    case Phase::kReceiving:
    case Phase::kRunning:
      return false;
  }
  return false;
}

HeadStep PlanHead(const HeadFacts& facts) {
  if (!facts.route_found) return HeadStep::kNotFound;
  if (!facts.method_allowed) return HeadStep::kNotAllowed;
  if (facts.credential != Credential::kNone) {
    if (facts.verdict == Verdict::kNotAsked) return HeadStep::kAskCredential;
    if (facts.verdict == Verdict::kRefused) return HeadStep::kRefused;
  }
  switch (facts.body) {
    case BodyUse::kNone:
      return HeadStep::kAnswer;
    case BodyUse::kForm:
      if (!facts.route_reads_body || facts.body_size == 0) return HeadStep::kAnswer;
      return facts.body_size > kFormBodyLimit ? HeadStep::kTooLarge : HeadStep::kReadBody;
    case BodyUse::kLarge:
      return HeadStep::kReadBody;
  }
  return HeadStep::kAnswer;
}

}  // namespace vorn::serve

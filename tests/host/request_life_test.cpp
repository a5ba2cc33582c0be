// The front end's request life (front_end/request_life.h): each phase and
// event leads to its step, and the head is judged in its order.
#include "front_end/request_life.h"

#include <gtest/gtest.h>

namespace vorn::serve {
namespace {

TEST(RequestLife, EachPhaseAndEventLeadsToItsStep) {
  using P = Phase;
  using E = Event;
  using A = Action;
  // answered on head, body announced, past max body, handler kept, not due, needs no body, head refused
  const LifeFacts none{}, on_head{true}, on_head_with_body{true, true}, with_body{false, true},
      past{false, false, true}, kept{false, false, false, true}, not_due{false, false, false, false, true},
      on_head_not_due{true, false, false, false, true}, no_body_needed{false, false, false, false, false, true},
      no_body_needed_one_sent{false, true, false, false, false, true},
      head_refused{true, false, false, false, false, false, true};
  const struct {
    const char* what;
    Phase phase;
    Event event;
    LifeFacts facts;
    Step expected;
  } rows[] = {
      // The head. Only what must close is answered on it: the library ends
      // the connection of an answer given there.
      {"a head let in waits for its body", P::kStarted, E::kHead, none, {P::kReceiving, A::kWait}},
      {"a head let in with a body waits for it", P::kStarted, E::kHead, with_body, {P::kReceiving, A::kWait}},
      {"a head answered waits for its end", P::kStarted, E::kHead, on_head, {P::kDecided, A::kWait}},
      {"a head answered while the throttle holds it waits for its end too", P::kStarted, E::kHead, on_head_not_due,
       {P::kDecided, A::kWait}},
      {"a head answered with a body unread ends the connection", P::kStarted, E::kHead, on_head_with_body,
       {P::kAnswered, A::kSend, true}},
      {"a head refused itself ends the connection", P::kStarted, E::kHead, head_refused,
       {P::kAnswered, A::kSend, true}},
      {"a route needing no body runs at the end", P::kStarted, E::kHead, no_body_needed, {P::kReceiving, A::kWait}},
      {"a route needing no body, sent one, runs on the head", P::kStarted, E::kHead, no_body_needed_one_sent,
       {P::kStarted, A::kRun}},
      {"a handler run on the head answered, closing", P::kStarted, E::kHandled, none, {P::kAnswered, A::kSend, true}},
      {"a handler run on the head took it, closing", P::kStarted, E::kHandled, kept, {P::kRunning, A::kSuspend, true}},
      {"no body part comes before the head", P::kStarted, E::kData, none, {P::kStarted, A::kDrop}},
      {"at the end, the answer decided on the head goes out", P::kDecided, E::kBodyEnd, none,
       {P::kAnswered, A::kSend}},
      {"at the end, that of a guesser is held", P::kDecided, E::kBodyEnd, not_due, {P::kHeld, A::kHoldBack}},
      {"a head that announced no body has none", P::kDecided, E::kData, none, {P::kDecided, A::kDrop}},
      // The body.
      {"a part within the limit is kept", P::kReceiving, E::kData, none, {P::kReceiving, A::kTake}},
      {"a part past the limit: 413, read on and dropped", P::kReceiving, E::kData, past,
       {P::kDiscarding, A::kSkip, true, 413}},
      {"past the limit, the rest dropped", P::kDiscarding, E::kData, none, {P::kDiscarding, A::kSkip}},
      {"past the limit, at its end the 413 goes out", P::kDiscarding, E::kBodyEnd, none, {P::kAnswered, A::kSend}},
      {"past the limit, the 413 of a guesser is held", P::kDiscarding, E::kBodyEnd, not_due,
       {P::kHeld, A::kHoldBack}},
      {"the body in: the route runs", P::kReceiving, E::kBodyEnd, none, {P::kReceiving, A::kRun}},
      // The handler.
      {"the handler answered", P::kReceiving, E::kHandled, none, {P::kAnswered, A::kSend}},
      {"the handler answered, not due yet", P::kReceiving, E::kHandled, not_due, {P::kHeld, A::kHoldBack}},
      {"the handler took it", P::kReceiving, E::kHandled, kept, {P::kRunning, A::kSuspend}},
      {"nothing comes while the handler has it", P::kRunning, E::kData, none, {P::kRunning, A::kDrop}},
      {"nor is it resumed before the handler answered", P::kRunning, E::kResumed, none, {P::kRunning, A::kDrop}},
      {"resumed with the handler's answer", P::kFinished, E::kResumed, none, {P::kAnswered, A::kSend}},
      {"resumed with the handler's answer, not due yet", P::kFinished, E::kResumed, not_due,
       {P::kHeld, A::kHoldBack}},
      // Held back.
      {"resumed when due, the answer goes out", P::kHeld, E::kResumed, none, {P::kAnswered, A::kSend}},
      {"held back, no part of a body is taken", P::kHeld, E::kData, none, {P::kHeld, A::kDrop}},
      // The ends.
      {"a turned-away request is dropped on its head", P::kTurnedAway, E::kHead, none, {P::kTurnedAway, A::kDrop}},
      {"a turned-away request is dropped on its body", P::kTurnedAway, E::kData, none, {P::kTurnedAway, A::kDrop}},
      {"nothing is due after the answer", P::kAnswered, E::kData, none, {P::kAnswered, A::kDrop}},
      {"nor after its end", P::kAnswered, E::kBodyEnd, none, {P::kAnswered, A::kDrop}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Step got = Decide(r.phase, r.event, r.facts);
    EXPECT_EQ(static_cast<int>(got.next), static_cast<int>(r.expected.next));
    EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(r.expected.action));
    EXPECT_EQ(got.close, r.expected.close);
    EXPECT_EQ(got.status, r.expected.status);
  }
}

TEST(RequestLife, OnlyPhasesWithAnAnswerAreCountedAnswered) {
  const struct {
    Phase phase;
    bool answered;
  } rows[] = {
      {Phase::kStarted, false}, {Phase::kReceiving, false}, {Phase::kDiscarding, true}, {Phase::kDecided, true},
      {Phase::kRunning, false}, {Phase::kFinished, true},   {Phase::kHeld, true},       {Phase::kAnswered, true},
      {Phase::kTurnedAway, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.phase));
    EXPECT_EQ(HasAnswer(r.phase), r.answered);
  }
}

TEST(RequestLife, TheHeadIsJudgedRouteMethodCredentialBody) {
  using H = HeadStep;
  using C = Credential;
  using V = Verdict;
  using B = BodyUse;
  // route found, method allowed, credential, verdict, body, route reads body, body size
  const struct {
    const char* what;
    HeadFacts facts;
    HeadStep expected;
  } rows[] = {
      {"no route: 404 before anything", {false, false, C::kAny, V::kNotAsked, B::kLarge, true, 10}, H::kNotFound},
      {"another method: 405 before the credential", {true, false, C::kAny, V::kNotAsked, B::kNone, true, 0},
       H::kNotAllowed},
      {"the credential is asked for", {true, true, C::kFull, V::kNotAsked, B::kNone, true, 0}, H::kAskCredential},
      {"a refused credential before the body's size", {true, true, C::kAny, V::kRefused, B::kForm, true, 9000},
       H::kRefused},
      {"no credential needed: never asked", {true, true, C::kNone, V::kNotAsked, B::kNone, true, 0}, H::kAnswer},
      {"allowed, no body taken: answered on the head", {true, true, C::kAny, V::kAllowed, B::kNone, true, 100},
       H::kAnswer},
      {"a form within its limit is read", {true, true, C::kNone, V::kNotAsked, B::kForm, true, kFormBodyLimit},
       H::kReadBody},
      {"a form beyond its limit: 413", {true, true, C::kNone, V::kNotAsked, B::kForm, true, kFormBodyLimit + 1},
       H::kTooLarge},
      {"an empty form: answered on the head", {true, true, C::kNone, V::kNotAsked, B::kForm, true, 0}, H::kAnswer},
      {"a form its route does not want (another origin)", {true, true, C::kNone, V::kNotAsked, B::kForm, false, 100},
       H::kAnswer},
      {"a large body is read, within the front end's own limit", {true, true, C::kAny, V::kAllowed, B::kLarge, true,
                                                                   1 << 20},
       H::kReadBody},
      {"a large body is waited for even when empty", {true, true, C::kAny, V::kAllowed, B::kLarge, true, 0},
       H::kReadBody},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(static_cast<int>(PlanHead(r.facts)), static_cast<int>(r.expected));
  }
}

}  // namespace
}  // namespace vorn::serve

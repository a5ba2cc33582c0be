/*
 * Checks the rules that decide how a release went, without contacting a server: responses and
 * bodies are written by hand. A delete's response is first judged by whether the delete ran, and
 * that judgement, together with a later read of the registry, gives the outcome. The other two
 * tests parse bodies: the kept outcome of a request, and the release request itself. Each table
 * row runs under its own trace, so a failure names the row.
 */
#include "fleet/release.h"

#include <gtest/gtest.h>

namespace vorn::fleet {
namespace {

TEST(Release, JudgeDelete) {
  struct Row {
    const char* name;
    CURLcode curl;
    long http;
    const char* body;
    DeleteEnd end;
  };
  // Neither the status nor the body decides alone. Code 100 means kMayHaveRun with 200 or 504 but
  // kNotRun with 503, and a 200 means kNotRun with code 114. An answer that proves nothing, such
  // as a 200 with garbage, stays kMayHaveRun, so that a delete which took effect is not reported
  // as not run.
  const Row rows[] = {
      {"taken", CURLE_OK, 200, R"({"success":true,"data":null})", DeleteEnd::kDone},
      {"the read-only token", CURLE_OK, 403, R"({"success":false,"error":{"code":107}})", DeleteEnd::kNotRun},
      {"a wrong token", CURLE_OK, 401, R"({"success":false,"error":{"code":105}})", DeleteEnd::kNotRun},
      {"missing id_type", CURLE_OK, 200, R"({"success":false,"error":{"code":114}})", DeleteEnd::kNotRun},
      {"the handler failed", CURLE_OK, 200, R"({"success":false,"error":{"code":100}})", DeleteEnd::kMayHaveRun},
      {"past the server's deadline", CURLE_OK, 504, R"({"success":false,"error":{"code":100}})", DeleteEnd::kMayHaveRun},
      {"the worker crashed", CURLE_OK, 500, "", DeleteEnd::kMayHaveRun},
      {"no worker was free", CURLE_OK, 503, R"({"success":false,"error":{"code":100}})", DeleteEnd::kNotRun},
      {"no connection", CURLE_COULDNT_CONNECT, 0, "", DeleteEnd::kNotRun},
      {"a wrong certificate", CURLE_PEER_FAILED_VERIFICATION, 0, "", DeleteEnd::kNotRun},
      {"timed out once sent", CURLE_OPERATION_TIMEDOUT, 0, "", DeleteEnd::kMayHaveRun},
      {"the connection dropped", CURLE_RECV_ERROR, 0, "", DeleteEnd::kMayHaveRun},
      {"garbage", CURLE_OK, 200, "garbage", DeleteEnd::kMayHaveRun},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Response r;
    r.curl = row.curl;
    r.http = row.http;
    r.body = row.body;
    // With CURLE_OK there is no transport error text, so the reason expected below has to come
    // from the status or the body.
    r.error = row.curl == CURLE_OK ? "" : "curl says no";
    std::string reason;
    EXPECT_EQ(static_cast<int>(JudgeDelete(r, &reason)), static_cast<int>(row.end));
    // A reason is given for each end but kDone, where it must stay empty.
    EXPECT_EQ(reason.empty(), row.end == DeleteEnd::kDone);
  }
}

TEST(Release, Classify) {
  struct Row {
    DeleteEnd end;
    bool read_back_ok, present;
    Outcome outcome;
  };
  // Once the delete is done or may have run, the read back decides: a client still present is
  // kStillPaired even after kDone, and a failed read back leaves kUnknown. A delete that did not
  // run is kFailed with or without a read back.
  const Row rows[] = {
      {DeleteEnd::kDone, true, false, Outcome::kReleased},
      {DeleteEnd::kDone, true, true, Outcome::kStillPaired},
      {DeleteEnd::kDone, false, false, Outcome::kUnknown},
      {DeleteEnd::kMayHaveRun, true, false, Outcome::kReleased},
      {DeleteEnd::kMayHaveRun, true, true, Outcome::kStillPaired},
      {DeleteEnd::kMayHaveRun, false, false, Outcome::kUnknown},
      {DeleteEnd::kNotRun, true, true, Outcome::kFailed},
      {DeleteEnd::kNotRun, false, false, Outcome::kFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(row.end)) + std::to_string(row.read_back_ok) + std::to_string(row.present));
    EXPECT_STREQ(OutcomeName(Classify(row.end, row.read_back_ok, row.present)), OutcomeName(row.outcome));
  }
}

TEST(Release, ReadOutcome) {
  struct Row {
    const char* name;
    const char* body;
    bool ok;
  };
  const Row rows[] = {
      {"finished with its lists",
       R"({"success":true,"data":{"request_id":"fleet-1","finished":true,"http":200,"code":null,"ids":["c1","c2","x\udcff"],)"
       R"("gone":["c1","x\udcff"],"still_paired":["c2"],"never_paired":[]}})", true},
      {"still running", R"({"success":true,"data":{"request_id":"fleet-1","finished":false}})", false},
      {"the registry could not be read",
       R"({"success":true,"data":{"finished":true,"read_back_failed":true}})", false},
      {"not kept", R"({"success":false,"error":{"code":108}})", false},
      {"not JSON", "<html>", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, ReadBack> by_id;
    EXPECT_EQ(ReadOutcome(row.body, &by_id), row.ok);
    if (row.ok) {
      // Comparing whole maps also catches an id that should not be there.
      EXPECT_EQ(by_id, (std::map<std::string, ReadBack>{
                           {"c1", ReadBack::kGone}, {"c2", ReadBack::kStillPaired}, {"x\xff", ReadBack::kGone}}));
    }
  }
}

TEST(Release, ParseRequest) {
  struct Row {
    const char* body;
    bool ok;
  };
  // An empty id is refused like a missing one, and the optional fields are checked for type:
  // dry_run must be a boolean and view a string.
  const Row rows[] = {
      {R"({"items":[{"server":"a","id":"c1"}]})", true},
      {R"({"items":[{"server":"a","id":"c1"}],"id_type":"sync_share","view":"\"fleet-1\"","dry_run":true})", true},
      {R"({"items":[]})", false},
      {R"({"items":[{"server":"a"}]})", false},
      {R"({"items":[{"server":"a","id":""}]})", false},
      {R"({"items":[{"server":"a","id":"c1"}],"id_type":"client"})", false},
      {R"({"items":[{"server":"a","id":"c1"}],"dry_run":"yes"})", false},
      {R"({"items":[{"server":"a","id":"c1"}],"view":5})", false},
      {"not json", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    ReleaseRequest r;
    std::string error;
    EXPECT_EQ(ParseReleaseRequest(row.body, &r, &error), row.ok) << error;
  }
  ReleaseRequest r;
  std::string error;
  // ASSERT, since items[0] is read next and a failed parse may leave no items.
  ASSERT_TRUE(ParseReleaseRequest(R"({"items":[{"server":"a","id":"x\udcff"}],"dry_run":true})", &r, &error));
  EXPECT_EQ(r.items[0].id, "x\xff");
  EXPECT_TRUE(r.dry_run);
}

}  // namespace
}  // namespace vorn::fleet

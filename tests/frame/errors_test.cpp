// Error reports and answering a failed code.
#include "frame/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins down two helpers that work on numeric error codes. GenErr turns a code and a source line
// into a JSON report with a section and a message key, and codes without a message of their own
// share the default pair. IsFail takes a response and a code: on 0 it returns false and leaves the
// response alone, on the tested nonzero codes it returns true and answers the response itself.
// Each case uses its own report or response, so the order of rows does not matter.
TEST(GenErr, MapsEachCodeToItsMessage) {
  const struct Row {
    int code;
    const char* sec;
    const char* key;
  } rows[] = {
      {2, "qel", "qel_warn_incompatible_protocol"},
      {42, "common", "commfail"},
      {43, "qel", "err_netbkp_not_enable"},
      {44, "qel", "err_connection_testing_fail"},
      {50, "netbackup", "err_ip_denied"},
      {207, "qel", "err_reset_serviceconf"},
      {210, "qel", "err_qel_not_enable"},
      {211, "qel", "err_not_admgrp"},
      {214, "qel", "err_share_already_paired"},
      {215, "qel", "err_exceed_max_client_num"},
      {216, "qel", "qel_note_encrypt_share_not_support"},
      {255, "netbackup", "netbkp_e_ssh_disconnected"},
      // No message of their own: the default one.
      {0, "qel", "err_connection_testing_fail"},
      {-1, "qel", "err_connection_testing_fail"},
      {1, "qel", "err_connection_testing_fail"},
      {101, "qel", "err_connection_testing_fail"},
      {114, "qel", "err_connection_testing_fail"},
      {401, "qel", "err_connection_testing_fail"},
      {402, "qel", "err_connection_testing_fail"},
      {709, "qel", "err_connection_testing_fail"},
      {256, "qel", "err_connection_testing_fail"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // A different line for each code, for example 59 for code 42 and 16 for code -1, so a report
    // with a fixed line number would fail.
    const int line = 17 + row.code;
    const Json::Value report = VORN_QEL::GenErr(row.code, line);
    ASSERT_TRUE(report.isObject());
    // Json::Value lists member names in sorted order, so the expected names are alphabetical.
    // Comparing the whole list also rules out extra members.
    EXPECT_EQ(report.getMemberNames(), (std::vector<std::string>{"key", "line", "sec"}));
    EXPECT_TRUE(report["line"].isInt());
    EXPECT_EQ(report["line"].asInt(), line);
    EXPECT_EQ(report["sec"], row.sec);
    EXPECT_EQ(report["key"], row.key);
  }
}

TEST(IsFail, AnswersOnlyAFailedCode) {
  VORN::APIResponse untouched;
  EXPECT_FALSE(VORN_QEL::IsFail(untouched, 0));
  EXPECT_FALSE(untouched.Answered());

  for (int code : {401, 114, -1}) {
    SCOPED_TRACE(code);
    VORN::APIResponse response;
    EXPECT_TRUE(VORN_QEL::IsFail(response, code));
    EXPECT_EQ(response.AnswerCount(), 1);
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(response.ErrorCode(), code);
    EXPECT_TRUE(response.Data().isNull());
  }
}

}  // namespace

// What the tests of the two readers ("get" and "list") share: registry and
// status fixtures, in-process calls of a handler, and a record of the calls
// that the module makes to the core library's buffers and to the service
// library (the test program interposes those functions and forwards them).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <vorn/webapi.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace vorn::test {

// ------------------------------------------------------------ calls seen

enum class Call { kHashAlloc, kHashFree, kListAlloc, kListFree, kGetStatus, kPutStatus };

struct Event {
  Call call;
  const void* object;  // the buffer or the status record
  uid_t euid;          // the effective user id during the call
  bool zeroed;         // status calls: the record held only zeros on entry
};

// The calls seen since the last Reset (in this process).
const std::vector<Event>& Events();
void ResetEvents();
// How many events of `call` were seen.
int CountOf(Call call);

// Every buffer that was allocated was freed once, each list buffer before
// the hash buffer allocated before it; and qel_svr_put_status, when
// `status_calls` is set, was called exactly once, after the last free.
void ExpectReleased(bool status_calls);

// --------------------------------------------------------------- fixture

using Handler = void (*)(VORN::APIRequest*, VORN::APIResponse*);

// Each test runs in a private, empty registry tree (see test_support.h).
class ReaderTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The registry file, in the section file's text form.
  static void Registry(const std::string& text);
  // The service status file with the client `id` named `name`.
  static void Status(const std::string& id, const std::string& name);
  // Fault injection in the core library (QUOR_FAIL syntax; "" clears);
  // resets the library's call counters.
  static void Fail(const std::string& faults);
  // Starts a new case within a test: no calls seen, no log lines, the
  // faults `fail`.
  void Fresh(const std::string& fail);

  // Runs `handler` with the parameters (NAME -> JSON value) and checks that
  // it answered exactly once.
  static VORN::APIResponse Run(Handler handler, const Json::Value& params);

  // The log lines captured since SetUp.
  std::vector<vorn::test::LogLine> Lines() const { return log_->Lines(); }
  // The single line logged at LOG_ERR, which must match `pattern` (an
  // ECMAScript regex for the whole line); fails unless exactly one was.
  void ExpectErrorLine(const std::string& pattern) const;

 private:
  std::unique_ptr<vorn::test::SyslogCapture> log_;
};

// Parses a JSON text written in a test (fails the test when it does not parse).
Json::Value J(const std::string& text);
// A value as the compact JSON text that the web interface sends, so that
// values compare as a caller sees them (JsonCpp's == tells 0 from 0u).
std::string Text(const Json::Value& value);

}  // namespace vorn::test

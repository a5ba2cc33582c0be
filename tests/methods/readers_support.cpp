/*
 * Records the module's calls to the buffer and status functions and gives the tests a fixture and
 * checks built on that record. The functions at the end carry the libraries' names, so the
 * module's calls arrive there first; they append an Event to one list per process and forward
 * through CallNext. CountOf and ExpectReleased read that list after a run. SetUp and Fresh empty
 * it beforehand, together with the faults and the captured log, so that a check sees one case
 * only.
 */
#include "readers_support.h"

#include <dlfcn.h>
#include <qel/qel_svr.h>
#include <quor/quor.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace vorn::test {

namespace {

std::vector<Event>& TheEvents() {
  static std::vector<Event> events;
  return events;
}

// Takes the effective user id at this moment, so it has to run within the module's call. The
// object's address is kept for comparison only and may be stale later.
void Record(Call call, const void* object, bool zeroed = false) {
  TheEvents().push_back({call, object, geteuid(), zeroed});
}

// Looks at these three fields only; a null record counts as not zeroed.
bool Zeroed(const QEL_SVR_STATUS* s) {
  return s != nullptr && s->status == 0 && s->szClientID == nullptr && s->szClientName == nullptr;
}

// Calls the library's own `name` (found past this program) with `args`.
template <typename R, typename... A>
R CallNext(const char* name, A... args) {
  // RTLD_NEXT skips this program's own definition. Calling the function by its name would enter
  // the interposed one again and recurse without end.
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    std::fprintf(stderr, "no %s after the test program\n", name);
    std::abort();
  }
  // The function type is built from the deduced argument types, so callers must pass exactly the
  // types of the C prototype.
  return reinterpret_cast<R (*)(A...)>(f)(args...);
}

}  // namespace

const std::vector<Event>& Events() { return TheEvents(); }
void ResetEvents() { TheEvents().clear(); }

int CountOf(Call call) {
  const auto& events = Events();
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [call](const Event& e) { return e.call == call; }));
}

void ExpectReleased(bool status_calls) {
  const std::vector<Event>& events = Events();
  std::vector<const void*> hashes, lists;  // still allocated, in order
  // Stays 0 when nothing was freed. If the hash allocation is refused, that attempt is event 0 and
  // the status release event 1, which still passes the comparison at the end.
  size_t last_free = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    switch (e.call) {
      case Call::kHashAlloc:
        // A refused allocation is recorded with null and owes no free.
        if (e.object != nullptr) hashes.push_back(e.object);
        break;
      case Call::kListAlloc:
        if (e.object != nullptr) lists.push_back(e.object);
        break;
      case Call::kHashFree: {
        auto it = std::find(hashes.begin(), hashes.end(), e.object);
        // Freed addresses are erased, so a second free is not found and fails here, while an
        // address that a later allocation reuses is entered anew.
        ASSERT_NE(it, hashes.end()) << "a hash buffer freed that is not allocated";
        // Stricter than pairing: no list buffer at all may be live when a hash buffer goes.
        EXPECT_TRUE(lists.empty()) << "the hash buffer is freed before the list buffer";
        hashes.erase(it);
        last_free = i;
        break;
      }
      case Call::kListFree: {
        auto it = std::find(lists.begin(), lists.end(), e.object);
        ASSERT_NE(it, lists.end()) << "a list buffer freed that is not allocated";
        lists.erase(it);
        last_free = i;
        break;
      }
      default:
        break;
    }
  }
  EXPECT_TRUE(hashes.empty()) << hashes.size() << " hash buffer(s) not freed";
  EXPECT_TRUE(lists.empty()) << lists.size() << " list buffer(s) not freed";
  if (!status_calls) return;
  ASSERT_EQ(CountOf(Call::kPutStatus), 1);
  const auto put = std::find_if(events.begin(), events.end(),
                                [](const Event& e) { return e.call == Call::kPutStatus; });
  EXPECT_GT(static_cast<size_t>(put - events.begin()), last_free)
      << "qel_svr_put_status runs before the buffers are released";
}

void ReaderTest::SetUp() {
  QUORTEST_SetFail("");
  unsetenv("QEL_SVR_FAIL");
  ResetEvents();
  log_ = std::make_unique<vorn::test::SyslogCapture>();
}

void ReaderTest::Fresh(const std::string& fail) {
  // Destroys the old capture first; the assignment alone would build the new one while the old
  // still exists.
  log_.reset();
  log_ = std::make_unique<vorn::test::SyslogCapture>();
  ResetEvents();
  Fail(fail);
}

void ReaderTest::TearDown() {
  log_.reset();
  QUORTEST_SetFail("");
}

void ReaderTest::Registry(const std::string& text) { vorn::test::WriteFile(vorn::test::RegistryPath(), text); }

void ReaderTest::Status(const std::string& id, const std::string& name) {
  vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=" + id + "\nClientName=" + name + "\n");
}

void ReaderTest::Fail(const std::string& faults) {
  // A refused fault text must fail here, or the case would run without its fault. The assertion
  // leaves only this function, not the test.
  ASSERT_EQ(QUORTEST_SetFail(faults.c_str()), 0) << faults;
}

VORN::APIResponse ReaderTest::Run(Handler handler, const Json::Value& params) {
  VORN::APIRequest request;
  for (const std::string& name : params.getMemberNames()) request.SetParam(name, params[name]);
  VORN::APIResponse response;
  handler(&request, &response);
  // Not an assertion, since those cannot be used in a function that returns a value.
  EXPECT_EQ(response.AnswerCount(), 1);
  return response;
}

void ReaderTest::ExpectErrorLine(const std::string& pattern) const {
  std::vector<std::string> errors;
  for (const vorn::test::LogLine& line : log_->Lines()) {
    if (line.priority == LOG_ERR) errors.push_back(line.text);
  }
  // Must be fatal, because the next line reads errors[0].
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_TRUE(std::regex_match(errors[0], std::regex(pattern))) << errors[0] << " !~ " << pattern;
}

Json::Value J(const std::string& text) { return vorn::test::ParseJson(text); }

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace vorn::test

// ------------------------------------------------- interposed functions
// The module's calls bind to these (the test program exports them), which
// record the call and forward it to the libraries. Exported despite the
// build's hidden default, so that the module's references bind to them.
#define READERTEST_INTERPOSED __attribute__((visibility("default")))
extern "C" {

READERTEST_INTERPOSED QUOR_HASH* QUORSzHashAlloc(int size) {
  // Forwarded before recording, since the address is known only afterwards.
  QUOR_HASH* h = vorn::test::CallNext<QUOR_HASH*>("QUORSzHashAlloc", size);
  vorn::test::Record(vorn::test::Call::kHashAlloc, h);
  return h;
}

READERTEST_INTERPOSED void QUORSzHashFree(QUOR_HASH* h) {
  // Recorded before forwarding, while the pointer is still valid.
  vorn::test::Record(vorn::test::Call::kHashFree, h);
  vorn::test::CallNext<void>("QUORSzHashFree", h);
}

READERTEST_INTERPOSED QUOR_LIST* QUORSzListAlloc(int size) {
  QUOR_LIST* l = vorn::test::CallNext<QUOR_LIST*>("QUORSzListAlloc", size);
  vorn::test::Record(vorn::test::Call::kListAlloc, l);
  return l;
}

READERTEST_INTERPOSED void QUORSzListFree(QUOR_LIST* l) {
  vorn::test::Record(vorn::test::Call::kListFree, l);
  vorn::test::CallNext<void>("QUORSzListFree", l);
}

READERTEST_INTERPOSED int qel_svr_get_status(QEL_SVR_STATUS* status) {
  // The record is inspected before the call, which may fill it.
  vorn::test::Record(vorn::test::Call::kGetStatus, status, vorn::test::Zeroed(status));
  return vorn::test::CallNext<int>("qel_svr_get_status", status);
}

READERTEST_INTERPOSED int qel_svr_put_status(QEL_SVR_STATUS* status) {
  vorn::test::Record(vorn::test::Call::kPutStatus, status, vorn::test::Zeroed(status));
  return vorn::test::CallNext<int>("qel_svr_put_status", status);
}

}  // extern "C"

// The framework stand-in: loading modules, dispatching requests, the answer
// envelope and the decoding of parameter values.
#include <gtest/gtest.h>
#include <vorn/webapi.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using VORN::APIRequest;
using VORN::APIResponse;
using VORN::ModuleSet;

// A default-constructed Json::Value has type null, which is distinct from an empty string or an
// empty object. It is the expected data of every failed dispatch and the default that GetParam
// hands back for a missing name.
const Json::Value kNull;

// The whole list is compared in order, so a change to the test module's table needs the same
// change here. The terminating entry must not show up in Entries(): building a std::string from
// its null api pointer would be undefined behaviour.
TEST(ModuleSetLoad, ReadsTheTableUpToTheAllZeroEntry) {
  ModuleSet modules;
  std::string error;
  ASSERT_TRUE(modules.Load(TEST_MODULE_PATH, &error)) << error;
  std::vector<std::string> seen;
  for (const VORN::APIEntry& e : modules.Entries()) {
    seen.push_back(std::string(e.api) + "/" + std::to_string(e.version) + "/" + e.method);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Test.Echo/1/echo", "Test.Echo/1/fail", "Test.Echo/1/throw_std",
                      "Test.Echo/1/throw_int", "Test.Echo/1/answer_then_throw", "Test.Echo/1/silent",
                      "Test.Echo/1/twice", "Test.Echo/1/ids", "Test.Echo/1/log", "Test.Echo/2/echo"}));
}

// Each failure happens at a later stage than the one before: opening the file, finding the symbol,
// calling it, checking its entries. The NO_TABLE module exports another function, so it opens and
// only the lookup of GetAPITable fails. Entry numbers count from 0: in the BAD_ENTRY module "who"
// is entry 0, and the entry with the null method is entry 1.
TEST(ModuleSetLoad, FailuresNameThePathAndTheCauseAndLoadNothing) {
  const std::string not_a_library = vorn::test::MakeTempDir() + "/libtext.so";
  vorn::test::WriteFile(not_a_library, "this is not a shared library\n");
  const std::string missing = vorn::test::MakeTempDir() + "/libmissing.so";
  struct Case {
    const char* name;
    std::string path;
    const char* cause;  // a part of the message
  } cases[] = {
      {"missing file", missing, "No such file"},
      {"not a shared library", not_a_library, "libtext.so"},
      {"no GetAPITable", NO_TABLE_PATH, "no GetAPITable"},
      {"null table", NULL_TABLE_PATH, "returned no table"},
      {"entry with a null field", BAD_ENTRY_PATH, "entry 1 of its table has a null field"},
      {"GetAPITable throws", THROWING_TABLE_PATH, "GetAPITable threw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSet modules;
    // A good module goes in first so that the count to preserve is not zero. The BAD_ENTRY module
    // has a valid entry ahead of its faulty one, so a loader that added entries while still
    // checking them would change the count. The null error pointer also shows that a caller may
    // decline the message.
    ASSERT_TRUE(modules.Load(TEST_MODULE_PATH, nullptr));
    const size_t before = modules.Entries().size();
    std::string error;
    EXPECT_FALSE(modules.Load(c.path, &error));
    EXPECT_NE(error.find("cannot load module " + c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_EQ(modules.Entries().size(), before);
  }
}

// ----------------------------------------------------------- dispatch

class DispatchTest : public testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so no test dispatches into an empty
  // set.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(modules_.Load(TEST_MODULE_PATH, &error)) << error;
  }
  // Starts from a new response on each call, so AnswerCount() covers this one dispatch only. The
  // request is taken by value, and the caller's own object stays out of the handler's reach.
  APIResponse Call(const std::string& api, int version, const std::string& method,
                   APIRequest request = APIRequest()) {
    APIResponse response;
    modules_.Dispatch(api, version, method, request, response);
    return response;
  }
  // googletest builds a new fixture for each test, so a second module loaded by one test is not
  // seen by the others. Within a test, the module from SetUp is always the first one loaded.
  ModuleSet modules_;
};

// Lookup narrows from API to version to method, and the code names the first step that finds
// nothing: version 3 with the unknown method "never" gives kErrorNoVersion, not kErrorNoMethod.
// Names are case-sensitive. In the answer_then_throw row the expected result is kErrorHandler with
// null data and a count of 1, so nothing of an earlier answer remains, while "twice" keeps its
// first answer and still counts both calls.
TEST_F(DispatchTest, AnswersOfHandlersAndOfTheFramework) {
  struct Case {
    const char* api;
    int version;
    const char* method;
    bool success;
    int code;
    Json::Value data;
    int answers;  // setter calls the response saw
  } cases[] = {
      {"Test.Echo", 1, "echo", true, 0, Json::Value(Json::objectValue), 1},
      {"Test.Echo", 2, "echo", true, 0, "v2", 1},
      {"Test.Echo", 1, "fail", false, 401, kNull, 1},
      {"Test.Nope", 1, "echo", false, VORN::kErrorNoAPI, kNull, 1},
      {"test.echo", 1, "echo", false, VORN::kErrorNoAPI, kNull, 1},
      {"Test.Echo", 3, "echo", false, VORN::kErrorNoVersion, kNull, 1},
      {"Test.Echo", 3, "never", false, VORN::kErrorNoVersion, kNull, 1},  // past the table's end
      {"Test.Echo", 1, "nope", false, VORN::kErrorNoMethod, kNull, 1},
      {"Test.Echo", 2, "fail", false, VORN::kErrorNoMethod, kNull, 1},  // a method of version 1 only
      {"Test.Echo", 1, "throw_std", false, VORN::kErrorHandler, kNull, 1},
      {"Test.Echo", 1, "throw_int", false, VORN::kErrorHandler, kNull, 1},
      {"Test.Echo", 1, "silent", false, VORN::kErrorHandler, kNull, 1},
      {"Test.Echo", 1, "answer_then_throw", false, VORN::kErrorHandler, kNull, 1},
      {"Test.Echo", 1, "twice", true, 0, "first", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.api) + " " + std::to_string(c.version) + " " + c.method);
    APIResponse r = Call(c.api, c.version, c.method);
    EXPECT_TRUE(r.Answered());
    EXPECT_EQ(r.IsSuccess(), c.success);
    // The code is compared for failures only; the 0 in the successful rows is just a filler.
    if (!c.success) {
      EXPECT_EQ(r.ErrorCode(), c.code);
    }
    EXPECT_EQ(r.Data(), c.data);
    EXPECT_EQ(r.AnswerCount(), c.answers);
  }
}

TEST_F(DispatchTest, HandlerGetsTheRequestParameters) {
  APIRequest request;
  request.SetParam("id", Json::Value("c1"));
  request.SetParam("offset", 3);
  APIResponse r = Call("Test.Echo", 1, "echo", request);
  // Both sides are parsed before they are compared, so the order of members and the spacing play
  // no part here; EnvelopeTest checks the exact text.
  EXPECT_EQ(vorn::test::ParseJson(VORN::EnvelopeText(r)),
            vorn::test::ParseJson(R"({"success":true,"data":{"id":"c1","offset":3}})"));
}

TEST_F(DispatchTest, SeveralModulesFirstLoadedServes) {
  std::string error;
  // This adds to the set SetUp already filled. Every entry of the second module answers "other",
  // so the empty object expected from Test.Echo below can only come from the first module.
  ASSERT_TRUE(modules_.Load(OTHER_MODULE_PATH, &error)) << error;
  EXPECT_EQ(Call("Test.Other", 1, "who").Data(), Json::Value("other"));
  // Both modules name Test.Echo 1 echo; the first one loaded answers.
  EXPECT_EQ(Call("Test.Echo", 1, "echo").Data(), Json::Value(Json::objectValue));
  // Test.Other exists only in the second module and only as version 1. Getting kErrorNoVersion
  // rather than kErrorNoAPI shows that the search for the API covers later modules too.
  EXPECT_EQ(Call("Test.Other", 2, "who").ErrorCode(), VORN::kErrorNoVersion);
}

// ------------------------------------------------- request and envelope

TEST(APIRequestTest, GetParamReturnsTheParameterOrTheDefault) {
  APIRequest request({{"a", Json::Value(1)}});
  EXPECT_EQ(request.GetParam("a", "x"), Json::Value(1));
  EXPECT_EQ(request.GetParam("b", "x"), Json::Value("x"));
  EXPECT_TRUE(request.GetParam("b", kNull).isNull());
  EXPECT_EQ(request.Params().size(), 1u);  // looking up adds nothing
  // Setting a name that is already present replaces its value instead of keeping the first one.
  request.SetParam("a", "replaced");
  EXPECT_EQ(request.GetParam("a", kNull), Json::Value("replaced"));
}

TEST(EnvelopeTest, OneCompactLineSuccessFirst) {
  struct Case {
    const char* name;
    void (*answer)(APIResponse&);
    const char* text;
  } cases[] = {
      {"success with an object", [](APIResponse& r) {
         Json::Value d;
         d["clients"] = Json::Value(Json::arrayValue);
         d["clients"].append("a b");
         d["total"] = 1;
         r.SetSuccess(d);
       }, R"({"success":true,"data":{"clients":["a b"],"total":1}})"},
      {"success with null", [](APIResponse& r) { r.SetSuccess(kNull); }, R"({"success":true,"data":null})"},
      {"success with UTF-8 and quotes", [](APIResponse& r) { r.SetSuccess("K\xc3\xbc\"che\n"); },
       R"({"success":true,"data":"K\u00fc\"che\n"})"},
      // Bytes that are not UTF-8 must not make the line invalid JSON, nor
      // read as another text.
      {"success with bytes that are not UTF-8", [](APIResponse& r) { r.SetSuccess("a\xff"); },
       R"({"success":true,"data":"a\udcff"})"},
      {"error, its data not sent", [](APIResponse& r) { r.SetError(709, "detail"); },
       R"({"success":false,"error":{"code":709}})"},
      {"first answer counts", [](APIResponse& r) { r.SetError(401, kNull); r.SetSuccess(1); },
       R"({"success":false,"error":{"code":401}})"},
      {"never answered", [](APIResponse&) {}, R"({"success":false,"error":{"code":100}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APIResponse r;
    c.answer(r);
    EXPECT_EQ(VORN::EnvelopeText(r), c.text);
    Json::Value parsed = vorn::test::ParseJson(VORN::EnvelopeText(r));
    VORN::RestoreStrayBytes(&parsed);
    EXPECT_EQ(parsed, r.Envelope());
  }
}

// The answer kept by the moving setter is the value itself; the value given
// after a first answer is left alone, as the copying setter leaves its own.
TEST(EnvelopeTest, MovingSetterKeepsTheFirstAnswerAndLeavesOthersAlone) {
  Json::Value data(Json::objectValue);
  data["clients"].append("c1");
  // Copied before the move, because the content of data must not be relied on afterwards.
  const Json::Value expected = data;
  APIResponse r;
  r.SetSuccess(std::move(data));
  EXPECT_EQ(r.Data(), expected);
  EXPECT_TRUE(r.IsSuccess());

  // std::move is only a cast, so whether late is emptied depends on the setter. It may take the
  // value only when it is going to keep it, which is why late can be read again below.
  Json::Value late("late");
  r.SetSuccess(std::move(late));
  Json::Value copied("copied");
  r.SetSuccess(copied);
  EXPECT_EQ(late, Json::Value("late"));
  EXPECT_EQ(copied, Json::Value("copied"));
  EXPECT_EQ(r.Data(), expected);
  // Every setter call is counted, including the two whose values were dropped.
  EXPECT_EQ(r.AnswerCount(), 3);
}

// What JsonCpp's compact writer gives, with the stray-byte escaping after it:
// the form the hosts' own writer must give byte for byte.
std::string WrittenByJsonCpp(const Json::Value& value, bool ascii) {
  // An empty indentation gives the one-line form. With emitUTF8 on, the writer passes bytes past
  // ASCII through unchanged, so EscapeStrayBytes still sees the original bytes and can tell valid
  // sequences from stray ones.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return VORN::EscapeStrayBytes(Json::writeString(builder, value), ascii);
}

// Values of every type, nested, with member names and strings drawn from
// the bytes where the writers could differ.
Json::Value RandomValue(unsigned* seed, int depth) {
  // A linear congruential generator on unsigned arithmetic, where wrapping is well defined. The
  // state lives behind the pointer, so nested calls continue one sequence, and the same seed gives
  // the same values on every run. Results lie in 0..32767.
  auto next = [seed] {
    *seed = *seed * 1103515245 + 12345;
    return (*seed >> 16) & 0x7FFF;
  };
  auto text = [&] {
    // The literal is split before "az" because a hex escape takes in every hex digit that follows,
    // and the a would become part of \x80.
    static const char kBytes[] = "\"\\/\x7f\xc3\xa0\xed\xb2\xff\xf0\x9f\x98\x80" "az";
    std::string t;
    for (unsigned i = next() % 6; i > 0; --i) {
      // Picks 0 to 39 are used as the byte itself, which covers all control characters and the
      // double quote. Picks 40 to 63 index the 15 bytes of kBytes and wrap: 49 gives index 9, the
      // byte F0, and 55 gives index 0 again. The minus 1 leaves out the terminating NUL.
      const unsigned pick = next() % 64;
      t.push_back(pick < 40 ? static_cast<char>(pick) : kBytes[(pick - 40) % (sizeof kBytes - 1)]);
    }
    return t;
  };
  // Cases 6 and 7 are the containers. Below depth 3 the draw is cut to the six scalar cases, so
  // the recursion ends after at most four nested containers.
  switch (next() % (depth > 3 ? 6 : 8)) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<Json::Int64>(next()) - 16384);
    case 2: return Json::Value(static_cast<Json::UInt64>(next()) << 40);
    case 3: return Json::Value(static_cast<double>(next()) / 7.0 - 100.0);
    case 4: return Json::Value(next() % 2 == 0);
    case 5: return Json::Value(text());
    case 6: {
      Json::Value array(Json::arrayValue);
      for (unsigned i = next() % 5; i > 0; --i) array.append(RandomValue(seed, depth + 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      // text() can repeat a name, often the empty one; the later value then replaces the earlier,
      // and the object has fewer members than rounds.
      for (unsigned i = next() % 5; i > 0; --i) object[text()] = RandomValue(seed, depth + 1);
      return object;
    }
  }
}

TEST(JsonTextTest, GivesTheBytesOfTheCompactWriter) {
  std::vector<Json::Value> values = {
      Json::Value(),
      Json::Value(true),
      Json::Value(false),
      Json::Value(0),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::Int64>::max()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(0.1),
      Json::Value(1.0),
      Json::Value(-0.0),
      Json::Value(1e300),
      Json::Value(5e-324),
      Json::Value(std::nan("")),
      Json::Value(std::numeric_limits<double>::infinity()),
      Json::Value(-std::numeric_limits<double>::infinity()),
      Json::Value(""),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
  };
  std::string controls;
  for (int b = 0; b < 0x20; ++b) controls.push_back(static_cast<char>(b));
  values.emplace_back(controls + "\"\\/\x7f");
  // In ascending order no lead byte is followed by a continuation byte, so each of the 128 bytes
  // from 80 up is stray and gets its own escape.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  values.emplace_back(all);
  Json::Value object(Json::objectValue);  // members in the object's order of names
  for (const char* name : {"b", "a", "aa", "A", "", "\xc3\xa0", "a\n"}) object[name] = name;
  // The same bytes serve as a member name, including the NUL at the front, so names have to be
  // written by length and escaped like values.
  object[all] = Json::Value(Json::arrayValue);
  object[all].append(Json::Value(Json::objectValue));
  object[all].append(Json::Value(Json::arrayValue));
  values.push_back(object);
  unsigned seed = 11;
  for (int n = 0; n < 300; ++n) values.push_back(RandomValue(&seed, 0));
  for (bool ascii : {false, true}) {
    for (const Json::Value& value : values) {
      EXPECT_EQ(VORN::JsonText(value, ascii), WrittenByJsonCpp(value, ascii)) << WrittenByJsonCpp(value, false);
    }
  }
}

// The envelope written to a file as it is made is the envelope's text and a
// newline, also when it is many times the size of a piece; a file that
// cannot take it is told.
TEST(EnvelopeTest, WrittenToAFileIsTheTextAndAFailedWriteIsTold) {
  Json::Value big(Json::objectValue);
  for (int i = 0; i < 20000; ++i) {
    Json::Value record(Json::objectValue);
    record["id"] = "client-" + std::to_string(i);
    // Every record carries a valid two-byte character and a stray byte, so escapes of both kinds
    // occur all through the output, wherever a piece happens to end. The literal is split so that
    // the c of "che" is not read as part of \xbc.
    record["name"] = "K\xc3\xbc" "che \xff " + std::to_string(i);
    big["clients"].append(record);
  }
  struct Case {
    const char* name;
    void (*answer)(APIResponse&, const Json::Value& big);
  } cases[] = {
      {"an answer of about 1 MB", [](APIResponse& r, const Json::Value& b) { r.SetSuccess(b); }},
      {"a small answer", [](APIResponse& r, const Json::Value&) { r.SetSuccess("a\xff"); }},
      {"an error", [](APIResponse& r, const Json::Value&) { r.SetError(709, "detail"); }},
      {"no answer", [](APIResponse&, const Json::Value&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APIResponse r;
    c.answer(r, big);
    char* buffer = nullptr;
    size_t size = 0;
    // The stream sets buffer and size only on a flush or close, so both are read after fclose. The
    // buffer belongs to the caller and must be freed.
    std::FILE* file = open_memstream(&buffer, &size);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(VORN::WriteEnvelope(r, file));
    std::fclose(file);
    EXPECT_EQ(std::string(buffer, size), VORN::EnvelopeText(r) + "\n");
    std::free(buffer);

    // Starts with text already in the string, to show that AppendEnvelopeText adds to it, and adds
    // no newline of its own.
    std::string text = "0\n";
    VORN::AppendEnvelopeText(r, &text);
    EXPECT_EQ(text, "0\n" + VORN::EnvelopeText(r));

    // On Linux every write to /dev/full fails with "no space left on device".
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer the failure shows in the write itself. A small answer would otherwise fit
    // in the stdio buffer and appear to succeed until the flush. The call has to come before any
    // output on the stream.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(VORN::WriteEnvelope(r, full));
    std::fclose(full);
  }
}

// ------------------------------------------------------ param decoding

TEST(DecodeParamValueTest, JsonWhenTheWholeTextIsOneValueElseItsText) {
  Json::Value array(Json::arrayValue);
  array.append(1);
  array.append("a");
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  Json::Value stray(Json::objectValue);
  stray["k\xc3"].append("x\xff");
  Json::Value raw_and_escaped(Json::arrayValue);
  raw_and_escaped.append("a\xed\xb2\x80");
  raw_and_escaped.append("a\xff");
  Json::Value raw_name(Json::objectValue);
  raw_name["k\xed\xb3\xbf"] = 1;
  struct Case {
    std::string text;
    Json::Value value;
  } cases[] = {
      {"5", 5},
      {"-3", -3},
      {"2.5", 2.5},
      {" 5 ", 5},  // whitespace around a JSON value is part of JSON text
      {"\"5\"", "5"},
      {"\"x\"", "x"},
      {"abc", "abc"},
      {"[1,\"a\"]", array},
      {"{\"a\":1}", object},
      {"", ""},
      {"true", true},
      {"false", false},
      {"null", kNull},
      {"1 2", "1 2"},
      {"[1,2", "[1,2"},
      {"[1] x", "[1] x"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},  // duplicate keys
      {"'x'", "'x'"},
      {"[1,]", "[1,]"},
      {"NaN", "NaN"},
      {"// c\n5", "// c\n5"},
      {"c1,c2", "c1,c2"},
      // An escaped byte is that byte again, in member names too; a lone
      // surrogate of another range stays as the reader decodes it.
      {R"("x\udcff")", "x\xff"},
      {R"({"k\udcc3":["x\udcff"]})", stray},
      {R"("\udc7f")", "\xed\xb1\xbf"},
      // Raw bytes are never read as an escape: ED B2..B3 xx stays those
      // bytes, beside an escape of the byte they would alias.
      {"\"a\xed\xb3\xbf\"", "a\xed\xb3\xbf"},
      {"[\"a\xed\xb2\x80\",\"a\\udcff\"]", raw_and_escaped},
      {"{\"k\xed\xb3\xbf\":1}", raw_name},
      {"\"a\xff\"", "a\xff"},
      {"\"\\\xff\"", "\"\\\xff\""},  // a backslash before a raw byte: no escape, the text itself
      {"\"\\\\\xff\"", "\\\xff"},  // an escaped backslash, then the byte
      {std::string(5000, '[') + std::string(5000, ']'),
       std::string(5000, '[') + std::string(5000, ']')},  // deeper than the reader goes
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, since the deeply nested case is 10000 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    Json::Value got = VORN::DecodeParamValue(c.text);
    EXPECT_EQ(got.type(), c.value.type());
    EXPECT_EQ(got, c.value);
  }
}

// ------------------------------------------------- bytes that are not UTF-8

TEST(StrayBytesTest, ValidUtf8StaysEveryOtherByteIsEscaped) {
  struct Case {
    std::string text;
    std::string as_is;  // ascii false
    std::string ascii;  // ascii true
  } cases[] = {
      {"a\x7f", "a\x7f", "a\x7f"},
      {"\xc3\xa9", "\xc3\xa9", R"(\u00e9)"},
      {"\xe2\x82\xac", "\xe2\x82\xac", R"(\u20ac)"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd", R"(\ufffd)"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", R"(\ud83d\ude00)"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", R"(\udbff\udfff)"},
      {"x\xff", R"(x\udcff)", R"(x\udcff)"},
      {"\x80", R"(\udc80)", R"(\udc80)"},                             // a lone continuation
      {"\xc3 b", R"(\udcc3 b)", R"(\udcc3 b)"},                       // a lead, then no continuation
      {"\xc0\xaf", R"(\udcc0\udcaf)", R"(\udcc0\udcaf)"},             // overlong, 2 bytes
      {"\xe0\x80\xaf", R"(\udce0\udc80\udcaf)", R"(\udce0\udc80\udcaf)"},  // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", R"(\udcf0\udc80\udc80\udcaf)", R"(\udcf0\udc80\udc80\udcaf)"},
      {"\xed\xb3\xbf", R"(\udced\udcb3\udcbf)", R"(\udced\udcb3\udcbf)"},  // a surrogate
      {"\xf4\x90\x80\x80", R"(\udcf4\udc90\udc80\udc80)", R"(\udcf4\udc90\udc80\udc80)"},  // past U+10FFFF
      {"\xf5\x80", R"(\udcf5\udc80)", R"(\udcf5\udc80)"},
      {"\xe2\x82", R"(\udce2\udc82)", R"(\udce2\udc82)"},             // cut off at the end
      {"\xe2\x82z\xc3\xa9", "\\udce2\\udc82z\xc3\xa9", R"(\udce2\udc82z\u00e9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_is);
    EXPECT_EQ(VORN::EscapeStrayBytes(c.text, false), c.as_is);
    EXPECT_EQ(VORN::EscapeStrayBytes(c.text, true), c.ascii);
  }
}

TEST(StrayBytesTest, EveryByteStringComesBackAndTwoTextsNeverShareAForm) {
  // The order of the first four matters, because the checks at the end compare them by index. The
  // last text is given its length, since it contains a NUL.
  std::vector<std::string> texts = {"x\xff", "x\xef\xbf\xbd", "\xc3 ", "\xc3\xa0", "\xed\xb3\xbf",
                                    std::string("a\0\xff", 3)};
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  texts.push_back(all);
  unsigned seed = 7;
  for (int n = 0; n < 200; ++n) {
    std::string t;
    // Lengths run from 0 to 12, so empty strings and sequences cut off at the end both occur.
    for (int i = 0; i < n % 13; ++i) {
      seed = seed * 1103515245 + 12345;
      // Mostly bytes past ASCII and the ones JSON escapes, where the faults are.
      const unsigned char pick = static_cast<unsigned char>(seed >> 16);
      // One pick in eight, those below 32, takes a byte from the literal; it has seven characters,
      // so index 7 yields its terminating NUL. Any other pick gets its high bit set: 41 hex
      // becomes C1.
      t.push_back(static_cast<char>(pick < 32 ? "\"\\\xed\xb2\xb3\xc3 "[pick % 8] : pick | 0x80));
    }
    texts.push_back(t);
  }
  for (bool ascii : {false, true}) {
    std::vector<std::string> written;
    for (const std::string& t : texts) {
      Json::Value object(Json::objectValue);
      // The text is both name and value, so a round trip succeeds only if both are escaped and
      // restored.
      object[t] = t;
      const std::string text = VORN::JsonText(object, ascii);
      // Valid UTF-8 throughout: escaping the text again changes nothing.
      EXPECT_EQ(VORN::EscapeStrayBytes(text, false), text);
      Json::Value parsed = vorn::test::ParseJson(text);
      VORN::RestoreStrayBytes(&parsed);
      EXPECT_EQ(parsed, object) << text;
      written.push_back(VORN::JsonText(Json::Value(t), ascii));
    }
    // Replacing stray bytes with U+FFFD would make the first pair equal. Decoding C3 without
    // checking the next byte would make the second pair equal, because a space and A0 share their
    // low six bits.
    EXPECT_NE(written[0], written[1]);
    EXPECT_NE(written[2], written[3]);
  }
}

}  // namespace

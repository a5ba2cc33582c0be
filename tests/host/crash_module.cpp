// A module for the web host's worker tests: API "Test.Crash" with handlers
// that take their worker process down or never return, two harmless ones
// that show which worker answered and let requests overlap, and "get",
// "list" and "delete" that count their runs and die on the first ones.
#include <signal.h>
#include <unistd.h>
#include <vorn/webapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// With VORN_TEST_LOAD_HOOK naming a file, each load of the module reads it:
// "fail" ends the loading process, a number delays the load by that many
// milliseconds, and "gate PATH" makes a load that finds no file PATH wait
// for it and then fail (a load that finds it goes on). Lets a test make
// worker starts fail or take long.
__attribute__((constructor)) void LoadHook() {
  const char* path = std::getenv("VORN_TEST_LOAD_HOOK");
  if (path == nullptr) return;
  std::string text;
  std::getline(std::ifstream(path), text);
  if (text == "fail") _exit(3);
  if (text.rfind("gate ", 0) == 0) {
    const std::string gate = text.substr(5);
    if (access(gate.c_str(), F_OK) == 0) return;
    while (access(gate.c_str(), F_OK) != 0) usleep(10 * 1000);
    _exit(3);
  }
  if (!text.empty()) usleep(static_cast<useconds_t>(std::atoi(text.c_str())) * 1000);
}

using VORN::APIRequest;
using VORN::APIResponse;

void Segv(APIRequest*, APIResponse*) { raise(SIGSEGV); }

void Abort(APIRequest*, APIResponse*) { std::abort(); }

void Hang(APIRequest*, APIResponse*) {
  for (;;) pause();
}

// The worker's process id.
void Pid(APIRequest*, APIResponse* response) { response->SetSuccess(static_cast<Json::Int>(getpid())); }

// Sleeps the request's "ms" milliseconds whole: a signal to the worker
// (its zygote's end) does not cut the sleep short.
void SleepAsAsked(const APIRequest& request) {
  std::this_thread::sleep_for(std::chrono::milliseconds(request.GetParam("ms", 0).asInt()));
}

// Sleeps "ms" milliseconds, then answers {"n": N, "pid": PID} with the
// request's "n".
void Sleep(APIRequest* request, APIResponse* response) {
  SleepAsAsked(*request);
  Json::Value data(Json::objectValue);
  data["n"] = request->GetParam("n", Json::Value());
  data["pid"] = static_cast<Json::Int>(getpid());
  response->SetSuccess(data);
}

// "get", "list" and "delete": each run appends a line to the file "runs",
// sleeps "ms" milliseconds, and then, while the runs so far are at most
// "die" (default 1), kills its own worker; a run that lives answers
// {"runs": N}.
void DieOnFirstRuns(APIRequest* request, APIResponse* response) {
  const std::string path = request->GetParam("runs", "").asString();
  std::ifstream before(path);
  const int runs =
      1 + static_cast<int>(std::count(std::istreambuf_iterator<char>(before), std::istreambuf_iterator<char>(), '\n'));
  std::ofstream(path, std::ios::app) << getpid() << "\n";
  SleepAsAsked(*request);
  if (runs <= request->GetParam("die", 1).asInt()) raise(SIGKILL);
  Json::Value data(Json::objectValue);
  data["runs"] = runs;
  response->SetSuccess(data);
}

const VORN::APIEntry kTable[] = {
    {"Test.Crash", 1, "segv", Segv},   {"Test.Crash", 1, "abort", Abort}, {"Test.Crash", 1, "hang", Hang},
    {"Test.Crash", 1, "pid", Pid},     {"Test.Crash", 1, "sleep", Sleep}, {"Test.Crash", 1, "get", DieOnFirstRuns},
    {"Test.Crash", 1, "list", DieOnFirstRuns}, {"Test.Crash", 1, "delete", DieOnFirstRuns},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VORN::APIEntry* GetAPITable() { return kTable; }

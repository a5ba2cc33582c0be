// vorn-webapi call: loads the modules, runs one request given on the command
// line and prints its answer envelope on stdout.
#include <vorn/webapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/module_options.h"
#include "api/pairing_api.h"
#include "workers/identity.h"

namespace vorn::serve {
namespace {

struct CallOptions {
  std::vector<std::string> modules;
  std::string user;
  bool log_stderr = false;
  std::string api;
  std::string version;
  std::string method;
  std::vector<std::string> params;
};

// The exit statuses of vorn-webapi call.
constexpr int kExitSuccess = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitUsage = 2;

int Fail(const std::string& message) {
  std::fprintf(stderr, "vorn-webapi call: %s\n", message.c_str());
  return kExitUsage;
}

// Fills `request` from NAME=VALUE arguments; false with *error on the first
// argument that is not one, or that names a parameter again.
bool ParseParams(const std::vector<std::string>& args, VORN::APIRequest* request, std::string* error) {
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      *error = "parameter \"" + arg + "\" is not NAME=VALUE";
      return false;
    }
    std::string name = arg.substr(0, eq);
    if (name.empty()) {
      *error = "parameter \"" + arg + "\" has an empty NAME";
      return false;
    }
    if (request->Params().count(name) != 0) {
      *error = "parameter " + name + " is given twice";
      return false;
    }
    request->SetParam(name, VORN::DecodeParamValue(arg.substr(eq + 1)));
  }
  return true;
}

// The answer is not freed once it was written: the process ends right after
// it, and freeing a whole registry's answer value by value would cost more
// than the rest of its end. Held by a static, so that a leak checker still
// sees it reachable (volatile: a store that nothing reads would otherwise
// be optimised away, and the answer would look lost).
VORN::APIResponse* volatile kept_answer = nullptr;

void KeepToTheEnd(std::unique_ptr<VORN::APIResponse> response) { kept_answer = response.release(); }

int RunCall(const CallOptions& options) {
  int version = 0;
  if (!VORN::ParseVersion(options.version, &version)) {
    return Fail("VERSION \"" + options.version + "\" is not an integer");
  }
  VORN::APIRequest request;
  std::string error;
  if (!ParseParams(options.params, &request, &error)) return Fail(error);

  OpenSystemLog("vorn-webapi", options.log_stderr);
  VORN::ModuleSet modules;
  for (const std::string& path : ModulesToLoad(options.modules)) {
    if (!modules.Load(path, &error)) return Fail(error);
  }
  if (!options.user.empty() && !AssumeUser(options.user, &error)) return Fail(error);

  auto response = std::make_unique<VORN::APIResponse>();
  modules.Dispatch(options.api, version, options.method, request, *response);
  const bool written = VORN::WriteEnvelope(*response, stdout);
  if (std::fflush(stdout) != 0 || !written) return Fail("cannot write the answer to stdout");
  const bool success = response->IsSuccess();
  KeepToTheEnd(std::move(response));
  return success ? kExitSuccess : kExitErrorAnswer;
}

}  // namespace

void AddCallCommand(CLI::App& app, int* exit_status) {
  auto options = std::make_shared<CallOptions>();
  CLI::App* call = app.add_subcommand(
      "call",
      "Load the modules, run one request of API VERSION METHOD with the parameters NAME=VALUE and print\n"
      "its answer on stdout as one line: {\"success\":true,\"data\":RESULT} or\n"
      "{\"success\":false,\"error\":{\"code\":N}}.");
  AddModuleOption(call, &options->modules);
  call->add_option("--user", options->user,
                   "Run the request as the storage server's web host runs its modules: effective user,\n"
                   "group and supplementary groups become NAME's, real and saved ids stay root (so the\n"
                   "module can raise to root and come back). Needs root. Without it the request runs\n"
                   "as invoked.")
      ->type_name("NAME");
  call->add_flag("--log-stderr", options->log_stderr,
                 "Copy every system-log line of the process to stderr as well.");
  call->add_option("API", options->api, std::string("The API, e.g. ") + PairingApiName())->required();
  call->add_option("VERSION", options->version, "The API version, an integer")->required();
  call->add_option("METHOD", options->method, "The method, as the module's table names it")->required();
  call->add_option("NAME=VALUE", options->params,
                   "A request parameter. VALUE is taken as JSON when it is valid JSON text (5, true,\n"
                   "null, \"text\", [..], {..}; whitespace around it allowed), otherwise as the JSON\n"
                   "string of its text (abc, 1 2, the empty text). A NAME may be given once.");
  call->footer(
      "Framework error codes: 100 the handler threw or gave no answer, 102 unknown API,\n"
      "103 unknown method, 104 unsupported version.\n"
      "Exit status: 0 success answer, 1 error answer, 2 usage error or a module that cannot be\n"
      "loaded, or --user refused (message on stderr).\n"
      "Example: " + std::string(PairingCallExample()));
  call->callback([options, exit_status] { *exit_status = RunCall(*options); });
}

}  // namespace vorn::serve

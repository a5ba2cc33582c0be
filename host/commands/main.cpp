// vorn-webapi: loads web-API modules and answers their methods, one request
// from the command line (call) or over HTTP (serve).
#include <CLI/CLI.hpp>

#include "command_line.h"
#include "commands/commands.h"

int main(int argc, char** argv) {
  CLI::App app{
      "vorn-webapi: the web host of the storage server's web-API modules.\n"
      "Loads modules (shared libraries that export GetAPITable) and answers their methods.",
      "vorn-webapi"};
  vorn::cli::AddVersion(app);
  // Exactly one subcommand is required, so one run has a single command whose callback sets the
  // status.
  app.require_subcommand(1);
  app.footer(
      "Subcommands: call runs one request given on the command line and prints its answer;\n"
      "serve answers requests over HTTP; fleet is one console over many servers' serve; reload has\n"
      "a running server or console read its files again.\n"
      "See vorn-webapi SUBCOMMAND --help.\n"
      "Exit status: 0 success, 1 error answer (reload: the reload failed), 2 usage error or a module\n"
      "that cannot be loaded (serve --help tells its own).");
  // Must outlive Parse: the callbacks of serve and reload keep its address and write their result
  // there while the command line is being parsed.
  int exit_status = 0;
  vorn::serve::AddCallCommand(app, &exit_status);
  vorn::serve::AddServeCommand(app, &exit_status);
  vorn::serve::AddFleetCommand(app, &exit_status);
  vorn::serve::AddReloadCommand(app, &exit_status);
  // Zero or more from Parse is final and ends the program with it; a negative value leaves the
  // status to what the subcommand stored.
  if (const int rc = vorn::cli::Parse(app, argc, argv); rc >= 0) return rc;
  return exit_status;
}

/*
 * Registers a `call` subcommand whose callback just stores exit status 2.
 */
#include "commands.h"

void AddCallCommand(CLI::App& app, int* exit_status) {
  app.add_subcommand("call", "Run one request (not built yet)")->callback([exit_status] { *exit_status = 2; });
}

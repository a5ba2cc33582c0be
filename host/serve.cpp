#include "commands.h"

void AddServeCommand(CLI::App& app, int* exit_status) {
  app.add_subcommand("serve", "Serve the API over HTTP (not built yet)")->callback([exit_status] { *exit_status = 2; });
}

// Runs one browser test script (node) inside private mount and IPC
// namespaces, so that the registry it writes, the semaphore it holds and
// the servers it starts are seen by no other test:
//   page_browser_test SCRIPT
// The script learns where everything is from the environment that the test
// definition gives, plus VORN_REGISTRY and VORN_STATUS (this build's paths).
#include <unistd.h>
#include <vorn_paths.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isolation.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
    return 2;
  }
  IsolateVornRoot("The browser tests");
  setenv("VORN_REGISTRY", VORN_REGISTRY_PATH, 1);
  setenv("VORN_STATUS", VORN_STATUS_PATH, 1);
  char node[] = "node";
  char* args[] = {node, argv[1], nullptr};
  execvp(node, args);
  std::fprintf(stderr, "%s: cannot run node: %s\n", argv[0], std::strerror(errno));
  return 2;
}

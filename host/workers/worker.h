// The worker process of vorn-webapi serve: loads the modules, takes the
// --user identity, then answers request frames (worker_socket.h) one at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <vorn/unique_fd.h>
#include <vorn/webapi.h>

#include "logs/module_log.h"

namespace vorn::serve {

struct WorkerConfig {
  std::vector<std::string> modules;  // loaded in this order after the fork
  std::string user;                  // empty: keep the identity of the host
  // How long a worker lives on once its zygote is gone, while the front
  // end still answers the requests in flight on it (serve passes
  // --timeout and a margin).
  unsigned orphan_seconds = 60;
  // The workers' end of the module log (module_log.h), -1: the modules'
  // lines go to the system log; and the front end's end, which the zygote
  // closes (so that only the front end reads it).
  int module_log = -1;
  int module_log_reader = -1;
  // The bytes of each worker's ring of module lines (module_log.h), a
  // power of two.
  size_t module_log_ring = kRingBytes;
};

// The answer frame ("CODE\nENVELOPE") of one request frame. A frame that is
// not a request is answered with the framework's code 100.
std::string AnswerRequestFrame(const VORN::ModuleSet& modules, const std::string& frame);

// Runs in the child the zygote forked, on the worker's end of its socket.
// Ends the process when the socket closes, and when it cannot start (after
// reporting why). When the zygote dies (parent-death signal, armed again
// after every change of identity, since such a change clears it), a worker
// that is not ready yet ends at once; a serving one finishes the request it
// runs and serves on while the front end drains, and ends at the latest
// orphan_seconds later (SIGALRM), so that none outlives the server.
[[noreturn]] void RunWorker(vorn::UniqueFd fd, const WorkerConfig& config);

}  // namespace vorn::serve

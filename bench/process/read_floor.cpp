// read_floor: the parts of the floor of a registry read, each a process of
// its own as a user's command is. `read_floor read FILE` reads FILE once and
// splits it into lines and pairs; `read_floor ids SECTIONS` makes, as root,
// the four id reads per privileged section that entering and leaving one
// prescribe (geteuid and getegid on each side), for SECTIONS sections.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "whole_process.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode == "read") {
    std::printf("%zu\n", vorn::bench::ReadAndSplit(argv[2]));
    return 0;
  }
  if (mode == "ids") {
    const long sections = std::atol(argv[2]);
    long sum = 0;
    for (long i = 0; i < sections; ++i) {
      // Entering, then leaving: the calls are system calls that the compiler
      // may not drop.
      sum += geteuid() + getegid();
      sum += geteuid() + getegid();
    }
    std::printf("%ld\n", sum);
    return 0;
  }
  std::fprintf(stderr, "usage: read_floor read FILE | read_floor ids SECTIONS\n");
  return 2;
}

// quorbel: the command-line host of libquorbel.so. It fills a cache directory the way a
// downloading program would, shows what a cache directory holds and looks after it.
#include <cstdio>
#include <exception>

#include "cli.h"
#include "exit_codes.h"
#include "host_os.h"
#include "host_session.h"

int main(int argc, char** argv) {
  using namespace qbcli;
  InstallInterruptHandler();
  int rc = kExitInternal;
  try {
    rc = RunCommandLine(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorbel: error: %s\n", e.what());
    return kExitInternal;
  }
  // Every session is over by now: the module stopped in order, what was stored is
  // saved. A reader that went away ends the program the way it ends cat.
  if (rc == kExitBrokenPipe) os::EndAsBrokenPipe();
  return rc;
}

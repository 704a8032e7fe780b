// The few operating-system services the command-line host needs beyond the host helper
// (which loads the library and reads local files): telling a terminal from a pipe,
// finding the program's own directory. Everything system-specific of the program is
// behind this header, in host_os_posix.cpp and host_os_win32.cpp.
#pragma once

#include <string>

namespace qbcli::os {

// 1 for standard output, 2 for standard error.
bool IsTerminal(int stream);
// Width of the terminal on that stream, 0 when unknown.
int TerminalColumns(int stream);
// The directory that holds the running program, empty when it cannot be learnt.
std::string ProgramDirectory();
// A write to a closed pipe then fails with an error instead of ending the program
// (which would skip the orderly stop of the module).
void IgnoreBrokenPipe();

}  // namespace qbcli::os

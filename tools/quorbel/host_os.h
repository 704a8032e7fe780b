// The few operating-system services the command-line host needs beyond the host helper
// (which loads the library, reads local files and cache directories): terminals,
// pipes, the program's own directory. Everything system-specific of the program is
// behind this header, in host_os_posix.cpp and host_os_win32.cpp.
#pragma once

#include <string>

namespace qbcli::os {

// 0 for standard input, 1 for standard output, 2 for standard error.
bool IsTerminal(int stream);
// Width of the terminal on that stream, 0 when unknown.
int TerminalColumns(int stream);
// The directory that holds the running program, empty when it cannot be learnt.
std::string ProgramDirectory();
// A write to a closed pipe then fails with an error instead of ending the program
// (which would skip the orderly stop of the module).
void IgnoreBrokenPipe();
// True when stream is a pipe whose reading end is gone (`quorbel get KEY | head`).
bool ReaderHasGone(int stream);
// Ends the program the way a closed pipe ends cat: by the broken-pipe signal where
// there is one (a shell shows status 141), else with status 141.
[[noreturn]] void EndAsBrokenPipe();
// Why the program cannot create entries in directory, or empty when it can (as far as
// the system tells without trying).
std::string WhyNotWritable(const std::string& directory);

}  // namespace qbcli::os

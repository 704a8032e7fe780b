// The command line: the commands and their options, help, the version, and the
// conventions every command shares (errors prefixed "quorbel:", the nearest command
// suggested for a typo, exit code 2 for a bad command line).
#pragma once

namespace qbcli {

// Parses argv, runs the command and returns the exit code (exit_codes.h).
int RunCommandLine(int argc, char** argv);

}  // namespace qbcli

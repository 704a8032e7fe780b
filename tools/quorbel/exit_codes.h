// The program's exit codes. Each kind of bad input has its own, so scripts can tell
// them apart; --help and the README list the same table.
#pragma once

namespace qbcli {

enum ExitCode : int {
  kExitOk = 0,
  kExitInternal = 1,        // an unexpected failure inside the program
  kExitUsage = 2,           // bad command line: unknown command or option, bad value
  kExitBadKey = 3,          // a key that is not 40 hexadecimal digits
  kExitBadFile = 4,         // the input file is missing, unreadable or not a regular file
  kExitCacheDir = 5,        // the cache directory cannot be created or used
  kExitLibrary = 6,         // libquorbel.so not found, or not a usable library
  kExitNotCached = 7,       // the key is not in the cache
  kExitIncomplete = 8,      // get: the file is incomplete (and --partial was not given)
  kExitNotVerified = 9,     // put: every piece is stored but the content does not match
  kExitTooLarge = 10,       // the file is larger than 4 GiB - 1 or than the size limit
  kExitOutput = 11,         // the output cannot be written
  kExitCacheFailed = 12,    // the cache refused a request (create or write failed)
  kExitInterrupted = 130,   // stopped by Ctrl-C (or SIGTERM) after an orderly stop
};

// The table shown at the end of --help.
inline const char* ExitCodeHelp() {
  return "Exit codes:\n"
         "  0    success\n"
         "  1    unexpected internal failure\n"
         "  2    bad command line (unknown command or option, bad value)\n"
         "  3    KEY is not 40 hexadecimal digits\n"
         "  4    FILE is missing, unreadable or not a regular file\n"
         "  5    the cache directory cannot be created or used\n"
         "  6    libquorbel.so not found or not usable\n"
         "  7    KEY is not in the cache\n"
         "  8    get: the file is incomplete or does not verify (see --partial)\n"
         "  9    put: every piece is stored but the content does not match the key\n"
         "  10   FILE is larger than 4 GiB - 1 bytes or than the cache size limit\n"
         "  11   the output cannot be written\n"
         "  12   the cache refused a request\n"
         "  130  interrupted (Ctrl-C); what was stored is kept, put again resumes\n";
}

}  // namespace qbcli

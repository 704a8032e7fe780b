// The program's exit codes. Each kind of failure has its own, so scripts can tell
// them apart; `quorbel help exit-codes`, quorbel(1) and the README list the same table.
#pragma once

namespace qbcli {

enum ExitCode : int {
  kExitOk = 0,
  kExitInternal = 1,        // an unexpected failure inside the program
  kExitUsage = 2,           // bad command line: unknown command or option, bad value
  kExitBadKey = 3,          // not a key or a prefix of 6+ digits, or an ambiguous prefix
  kExitBadFile = 4,         // the input file is missing, unreadable or not a regular file
  kExitCacheDir = 5,        // the cache directory cannot be created or used
  kExitLibrary = 6,         // libquorbel.so not found, or not a usable library
  kExitNotCached = 7,       // the key is not in the cache
  kExitIncomplete = 8,      // get: the file is incomplete (and --partial was not given)
  kExitNotVerified = 9,     // the content does not match the key (put, verify)
  kExitTooLarge = 10,       // the file is larger than 4 GiB - 1 or than the size limit
  kExitOutput = 11,         // the output cannot be written, or is a terminal for get
  kExitCacheFailed = 12,    // the cache refused a request, or cannot use a file
  kExitCacheInUse = 13,     // another process holds the cache directory
  kExitFetchFailed = 14,    // fetch: every mirror failed, or a chunk failed from every one
  kExitBadSource = 15,      // fetch: the Metalink cannot be used (malformed, unsupported)
  kExitListen = 16,         // serve: the address cannot be listened on
  kExitInterrupted = 130,   // Ctrl-C (SIGINT) after an orderly stop; SIGTERM gives 143
  kExitBrokenPipe = 141,    // the reader of standard output went away (ends like cat)
};

// The table `quorbel help exit-codes` prints.
inline const char* ExitCodeHelp() {
  return "Exit codes:\n"
         "  0    success\n"
         "  1    unexpected internal failure\n"
         "  2    bad command line (unknown command or option, bad value, no --yes)\n"
         "  3    KEY is not a key or a prefix of 6 or more, or begins several keys\n"
         "  4    FILE is missing, unreadable or not a regular file\n"
         "  5    the cache directory cannot be created or used\n"
         "  6    libquorbel.so not found or not usable\n"
         "  7    KEY is not in the cache\n"
         "  8    get: the file is incomplete or does not verify (see --partial)\n"
         "  9    the content does not match the key (put; verify: a file failed its check)\n"
         "  10   FILE is larger than 4 GiB - 1 byte or than the cache size limit\n"
         "  11   the output cannot be written, or get would write to a terminal (see -o -)\n"
         "  12   the cache refused a request or cannot use a file\n"
         "  13   another process is using the cache directory\n"
         "  14   fetch: every mirror failed, or a chunk failed from every mirror\n"
         "  15   fetch: the Metalink cannot be used (malformed, unsupported, too large)\n"
         "  16   serve, fetch --serve: the address cannot be listened on\n"
         "  130  interrupted by Ctrl-C (143: by SIGTERM); what was stored is kept\n"
         "  141  standard output was closed early (killed by SIGPIPE, as cat is)\n";
}

}  // namespace qbcli

#include "output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "exit_codes.h"
#include "host_os.h"

namespace qbcli {

namespace {

bool g_quiet = false;

// prefix, the formatted text and a line feed, on standard error.
void PrintLine(const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void PrintLine(const char* prefix, const char* format, va_list args) {
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, format, args);
  std::fputs("\n", stderr);
}

}  // namespace

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }

void PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintLine("quorbel: error: ", format, args);
  va_end(args);
}

void PrintNote(const char* format, ...) {
  if (g_quiet) return;
  va_list args;
  va_start(args, format);
  PrintLine("quorbel: ", format, args);
  va_end(args);
}

void PrintJson(const nlohmann::ordered_json& doc) {
  nlohmann::ordered_json out;
  out["schema"] = kJsonSchema;
  for (auto it = doc.begin(); it != doc.end(); ++it) out[it.key()] = it.value();
  std::fputs(out.dump(2).c_str(), stdout);
  std::fputs("\n", stdout);
}

int FinishOutput() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int flush_errno = errno;
  if (flushed && std::ferror(stdout) == 0) return kExitOk;
  if (flush_errno == EPIPE || os::ReaderHasGone(1)) return kExitBrokenPipe;
  PrintError("cannot write standard output: %s",
             flush_errno != 0 ? std::strerror(flush_errno) : "write error");
  return kExitOutput;
}

}  // namespace qbcli

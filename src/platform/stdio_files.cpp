// The buffered-stream operations that standard C already makes portable. They live
// apart from the per-platform sources so that both platforms share one copy, each
// passing through the fault-injection seam. Opening is the platforms' own: it checks
// what it opened with the OS's calls before a stream is put over it.
#include <cstdio>

#include "platform/io_faults.h"
#include "platform/platform.h"

namespace quorbel::platform {

bool CloseFile(std::FILE* file) {
  return file != nullptr && io_faults::RunClose(file, [&] { return std::fclose(file) == 0; });
}

std::size_t ReadBytes(std::FILE* file, void* buffer, std::size_t length) {
  if (length == 0) return 0;
  return io_faults::RunTransfer(io_faults::Op::kRead, file, length,
                                [&](std::size_t n) { return std::fread(buffer, 1, n, file); });
}

std::size_t WriteBytes(std::FILE* file, const void* data, std::size_t length) {
  if (length == 0) return 0;
  return io_faults::RunTransfer(io_faults::Op::kWrite, file, length,
                                [&](std::size_t n) { return std::fwrite(data, 1, n, file); });
}

bool Flush(std::FILE* file) {
  if (file == nullptr) return false;
  return io_faults::RunFileOp(io_faults::Op::kFlush, file, 0,
                              [&] { return std::fflush(file) == 0; });
}

}  // namespace quorbel::platform

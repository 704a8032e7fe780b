#include "quorbel/host/size_limit_step.h"

namespace quorbel::host {

bool WaitForSizeLimitStep(IQuorbel& module, RecordSink& sink, std::chrono::milliseconds timeout) {
  // The all-zero key, which no content has in practice: a close of a key the cache
  // does not hold opens nothing, saves nothing and answers 0.
  const FileHash nothing{};
  for (int i = 0; i < 2; ++i) {
    if (!sink.WaitFor(module.CloseCacheFile(&nothing, 0), timeout)) return false;
  }
  return true;
}

}  // namespace quorbel::host

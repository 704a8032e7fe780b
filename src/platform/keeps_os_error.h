// Keeps the calling thread's OS error (LastOsError) across the clean-up of a failed call,
// so that closing or removing what the call left behind does not hide why it failed.
#pragma once

#include "platform/platform.h"

namespace quorbel::platform {

class KeepsOsError {
 public:
  KeepsOsError() : saved_(LastOsError()) {}
  ~KeepsOsError() { SetLastOsError(saved_); }
  KeepsOsError(const KeepsOsError&) = delete;
  KeepsOsError& operator=(const KeepsOsError&) = delete;

 private:
  const int saved_;
};

}  // namespace quorbel::platform

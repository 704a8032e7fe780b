// quorbel/host/local_file.h on the platform layer's regular files.
#include "quorbel/host/local_file.h"

#include <utility>

#include "platform/platform.h"

namespace quorbel::host {

LocalFile::~LocalFile() { Close(); }

// The source becomes a closed file of size 0, so its destructor cannot close the handle that moved
// here.
LocalFile::LocalFile(LocalFile&& other) noexcept
    : handle_(std::exchange(other.handle_, platform::kNoFileHandle)),
      size_(std::exchange(other.size_, 0)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, platform::kNoFileHandle);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool LocalFile::Open(const std::string& path, std::string* error) {
  // The earlier file is closed whatever follows, so a failed Open leaves the object closed with
  // size 0.
  Close();
  platform::FileHandle handle = platform::kNoFileHandle;
  std::uint64_t size = 0;
  switch (platform::OpenRegularFileToRead(path, &handle, &size)) {
    case platform::RegularFileOpen::kOpened:
      handle_ = handle;
      size_ = size;
      return true;
    case platform::RegularFileOpen::kFailed:
      *error = platform::OsErrorText(platform::LastOsError());
      return false;
    case platform::RegularFileOpen::kDirectory:
      *error = "is a directory";
      return false;
    case platform::RegularFileOpen::kNotRegular:
      *error = "is not a regular file";
      return false;
  }
  return false;
}

bool LocalFile::IsOpen() const { return handle_ != platform::kNoFileHandle; }

void LocalFile::Close() {
  // Also reached with kNoFileHandle, from an object already closed, so the platform call has to
  // accept that value.
  platform::CloseFileHandle(handle_);
  handle_ = platform::kNoFileHandle;
  size_ = 0;
}

bool LocalFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t length,
                       std::string* error) const {
  if (!IsOpen()) {
    *error = "the file is not open";
    return false;
  }
  std::size_t done = 0;
  if (!platform::ReadFileAt(handle_, offset, buffer, length, &done)) {
    *error = platform::OsErrorText(platform::LastOsError());
    return false;
  }
  // The read can succeed with fewer bytes than asked when the file ends early: 4096 bytes at
  // offset 8192 of a file now 10000 long give done = 1808, and the whole read is refused.
  if (done < length) {
    *error = "the file became shorter while it was read";
    return false;
  }
  return true;
}

}  // namespace quorbel::host

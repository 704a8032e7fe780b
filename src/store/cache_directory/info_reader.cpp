#include "store/cache_directory/info_reader.h"

#include "platform/platform.h"

namespace quorbel::cache_directory {

namespace {

// An open stream, read in ascending order: a seek only where the decoder skips bytes.
// Closed when it goes out of scope.
class StreamSource final : public InfoSource {
 public:
  explicit StreamSource(std::FILE* file) : file_(file) {}
  ~StreamSource() { platform::CloseFile(file_); }
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t length) override {
    if (offset != position_ && !platform::SeekTo(file_, offset)) return false;
    position_ = offset;
    if (platform::ReadBytes(file_, out, length) != length) return false;
    position_ += length;
    return true;
  }

 private:
  std::FILE* const file_;
  std::uint64_t position_ = 0;
};

}  // namespace

InfoRead ReadInfoFile(const std::string& path, const FileHash& key, CBitmapFlags* have,
                      CBitmapFlags* valid) {
  InfoRead read;
  platform::OpenError why = platform::OpenError::kNone;
  std::FILE* file = platform::OpenFile(path, "rb", &why);
  if (file == nullptr) {
    read.os_error = platform::LastOsError();
    // A symbolic link is never followed; anything else that is no regular file (a FIFO,
    // a device, a directory) is never read: it counts as nothing stored, like no entry.
    // A regular file with a second name reads like any other (an info file is only ever
    // replaced by a rename, so the other name keeps its bytes). A file that exists but
    // would not open is a passing failure.
    switch (why) {
      case platform::OpenError::kMissing: read.failure = InfoFailure::kMissing; break;
      case platform::OpenError::kLink: read.failure = InfoFailure::kLink; break;
      case platform::OpenError::kNotRegular: read.failure = InfoFailure::kNotPlainFile; break;
      default: read.failure = InfoFailure::kUnreadable; break;
    }
    return read;
  }
  // Damage is told from a failed read by the file's length: what the length says is
  // missing is damage, what a read fails to bring although it is there is not.
  StreamSource source(file);
  if (!platform::FileSize(file, &read.length)) {
    read.os_error = platform::LastOsError();
    read.failure = InfoFailure::kUnreadable;
    return read;
  }
  read.failure = DecodeInfo(source, read.length, key, &read.description, have, valid);
  if (read.failure == InfoFailure::kUnreadable) read.os_error = platform::LastOsError();
  return read;
}

}  // namespace quorbel::cache_directory

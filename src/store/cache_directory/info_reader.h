// Reading an info file from disk as the cache reads it: the one reader of the library's
// store and of the host helper, so that both give the same verdict on every entry.
#pragma once

#include <cstdint>
#include <string>

#include "store/cache_directory/info_format.h"

namespace quorbel::cache_directory {

struct InfoRead {
  InfoFailure failure = InfoFailure::kUnreadable;
  // kUnreadable: the OS's error of the open or read that failed (platform::LastOsError).
  int os_error = 0;
  // The file's length, once it was learnt.
  std::uint64_t length = 0;
  // As DecodeInfo leaves it.
  InfoDescription description;
};

// Opens the info file at path the way every cache file is opened (platform::OpenFile:
// a plain file only, no link followed, never a wait on a FIFO) and decodes it as the
// info file of key (DecodeInfo; have and valid as there). An entry under the name that
// is no plain file is kNotPlainFile and is never read; one that cannot be opened or
// read just now is kUnreadable. Throws std::bad_alloc when a bitmap cannot be had; the
// file is closed on every way out.
InfoRead ReadInfoFile(const std::string& path, const FileHash& key, CBitmapFlags* have,
                      CBitmapFlags* valid);

}  // namespace quorbel::cache_directory

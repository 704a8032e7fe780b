// Why an operation of a cache file did not succeed, as the store tells it: the step that
// failed or refused, which of the key's entries it concerns, and what the OS said. The
// store notes it where the failing call is made (so the OS's error is the one that call
// left); the event center turns it into interface 6's failure record and the log's line.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "store/cache_directory/info_format.h"

namespace quorbel {

enum class StoreStep : std::uint8_t {
  kNone,
  // Refusals of the request's own values, before anything is touched.
  kNoDirectory,   // no cache directory is set
  kNoPieceSize,   // a create with a piece size of 0
  kNoBuffer,      // no bytes to write, or nowhere to read them to
  kEmptyRead,     // a read of 0 bytes
  kPastEnd,       // a read at or past the end of the file
  kNotPresent,    // a read of a piece that is not stored yet
  kPast4GiB,      // a write whose range runs past 2^32
  kShortPiece,    // a write shorter than a piece that does not end at the file size
  // Steps on disk.
  kReadInfo,       // loading the info file (info: the reader's verdict)
  kOpenData,       // opening the stored data file
  kCreateData,     // creating a fresh data file
  kClearDataName,  // removing what sits where a fresh data file belongs
  kOwnName,        // giving a data file with a second name a name of its own
  kReadData,       // a seek or read of the data file
  kWriteData,      // a seek, write, flush or truncation of the data file
  kSyncData,       // pushing the data file's bytes to the device before a save
  kCreateTemp,     // creating the temporary an info file is written to
  kWriteTemp,      // writing or syncing that temporary
  kRenameInfo,     // renaming the temporary over the info file
  kSyncDirectory,  // making the rename durable
  kMoved,          // the cache directory was moved or replaced while the file was in use
};

struct StoreFailure {
  StoreStep step = StoreStep::kNone;
  // kReadInfo: the reader's verdict.
  cache_directory::InfoFailure info = cache_directory::InfoFailure::kNone;
  // The steps that open or clear a name: why the open failed, as the platform layer
  // tells it.
  platform::OpenError open = platform::OpenError::kNone;
  // The OS's error of the failed call (platform::LastOsError right after it); 0 when no
  // OS call failed (a refusal, or an entry refused for what it is).
  int os_error = 0;

  explicit operator bool() const { return step != StoreStep::kNone; }

  // The entry the step concerns.
  enum class Subject : std::uint8_t { kNone, kDataFile, kInfoFile, kDirectory };
  Subject subject() const;
  // What failed, in a few English words, without the path or the OS's text: "the data
  // file could not be written".
  const char* what() const;
};

}  // namespace quorbel

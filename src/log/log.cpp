#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace quorbel::log {

namespace {

constexpr char kEnvironmentVariable[] = "QUORBEL_LOG";

const char* LevelName(Level level) {
  switch (level) {
    case Level::kInfo: return "info";
    case Level::kWarning: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

bool NeedsQuotes(std::string_view text) {
  if (text.empty()) return true;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

void AppendQuoted(std::string& line, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  line += '"';
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (u < ' ' || u == 0x7f) {
      line += "\\x";
      line += kHex[u >> 4];
      line += kHex[u & 15];
    } else {
      line += c;
    }
  }
  line += '"';
}

void AppendTwoDigits(std::string& line, unsigned value) {
  line += static_cast<char>('0' + value / 10 % 10);
  line += static_cast<char>('0' + value % 10);
}

// 2024-05-01T12:00:03.250Z. The civil date from the day count (days since 1970-01-01),
// valid for every day of the proleptic Gregorian calendar.
void AppendTime(std::string& line, std::int64_t unix_milliseconds) {
  std::int64_t seconds = unix_milliseconds / 1000;
  std::int64_t millis = unix_milliseconds % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    days -= 1;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  line += std::to_string(year);
  line += '-';
  AppendTwoDigits(line, month);
  line += '-';
  AppendTwoDigits(line, day);
  line += 'T';
  AppendTwoDigits(line, static_cast<unsigned>(in_day / 3600));
  line += ':';
  AppendTwoDigits(line, static_cast<unsigned>(in_day / 60 % 60));
  line += ':';
  AppendTwoDigits(line, static_cast<unsigned>(in_day % 60));
  line += '.';
  line += static_cast<char>('0' + millis / 100);
  AppendTwoDigits(line, static_cast<unsigned>(millis % 100));
  line += 'Z';
}

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The destination and its lock. Made once, at the first use, and never destroyed: a
// worker thread may still write while the process runs its static destructors.
class Logger {
 public:
  explicit Logger(const char* destination) { Configure(destination); }

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  void Configure(const char* destination) QB_EXCLUDES(mutex_) {
    std::FILE* file = nullptr;
    bool owned = false;
    if (destination != nullptr && *destination != '\0') {
      if (std::strcmp(destination, "stderr") == 0) {
        file = stderr;
      } else {
        // Appended to, in binary so that every line ends with a line feed alone.
        file = std::fopen(destination, "ab");
        owned = file != nullptr;
        if (file == nullptr) {
          std::fprintf(stderr,
                       "quorbel: cannot open the log file %s named by %s; no log is written\n",
                       destination, kEnvironmentVariable);
        }
      }
    }
    platform::MutexGuard guard(mutex_);
    if (owned_ && file_ != nullptr) std::fclose(file_);
    file_ = file;
    owned_ = owned;
    enabled_.store(file != nullptr, std::memory_order_release);
  }

  void WriteLine(const std::string& line) QB_EXCLUDES(mutex_) {
    platform::MutexGuard guard(mutex_);
    if (file_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    // Each line reaches the OS at once: a host that is killed keeps what was logged.
    std::fflush(file_);
  }

 private:
  std::atomic<bool> enabled_{false};
  platform::Mutex mutex_;
  std::FILE* file_ QB_GUARDED_BY(mutex_) = nullptr;
  bool owned_ QB_GUARDED_BY(mutex_) = false;
};

Logger& TheLogger() {
  // In static storage and never destroyed (see Logger), and not on the heap either: the
  // library may be unloaded, and the only pointer to a heap object with it.
  alignas(Logger) static unsigned char storage[sizeof(Logger)];
  static Logger* const logger = new (storage) Logger(std::getenv(kEnvironmentVariable));
  return *logger;
}

}  // namespace

void Field::AppendTo(std::string& line) const {
  static const char kHex[] = "0123456789abcdef";
  line += ' ';
  line += name_;
  line += '=';
  switch (kind_) {
    case Kind::kText:
      if (NeedsQuotes(text_)) {
        AppendQuoted(line, text_);
      } else {
        line.append(text_.data(), text_.size());
      }
      break;
    case Kind::kKey:
      for (std::uint8_t b : key_->bytes) {
        line += kHex[b >> 4];
        line += kHex[b & 15];
      }
      break;
    case Kind::kSigned: line += std::to_string(signed_); break;
    case Kind::kUnsigned: line += std::to_string(unsigned_); break;
  }
}

bool Enabled() { return TheLogger().enabled(); }

std::string FormatLine(std::int64_t unix_milliseconds, Level level, const char* event,
                       std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(128);
  AppendTime(line, unix_milliseconds);
  line += ' ';
  line += LevelName(level);
  line += ' ';
  line += event;
  for (const Field& field : fields) field.AppendTo(line);
  return line;
}

void Write(Level level, const char* event, std::initializer_list<Field> fields) {
  Logger& logger = TheLogger();
  if (!logger.enabled()) return;
  try {
    std::string line = FormatLine(NowMilliseconds(), level, event, fields);
    line += '\n';
    logger.WriteLine(line);
  } catch (...) {
    // Out of memory for the line: it is lost, the caller goes on.
  }
}

void ConfigureForTesting(const char* destination) { TheLogger().Configure(destination); }

}  // namespace quorbel::log

// The HTTP/1.1 server of `quorbel serve` and `fetch --serve`: GET and HEAD of /KEY
// with single byte ranges, and GET / for the list of what it serves. One thread per
// connection (at most kMaxConnections; more are told 503), requests read with
// Boost.Beast's parser under fixed limits, bodies written block by block as the
// source gives them. A client that goes away ends its response at the next block, or
// while it waits for bytes still on their way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorbel/file_hash.h"

namespace qbcli {

constexpr int kMaxConnections = 64;
constexpr std::uint16_t kDefaultServePort = 8720;

struct ServedFile {
  FileHash key{};
  std::uint64_t size = 0;
  std::string state;     // "verified", "fetching", "incomplete", ...
  bool servable = false; // false: answered 409, with why_not
  std::string why_not;
};

// Reads the bytes of one response, in order.
class ServedReader {
 public:
  virtual ~ServedReader() = default;
  // Reads length bytes at offset into out, waiting for them when they are still on
  // their way; client_alive is asked while it waits. False when they cannot be had.
  virtual bool Read(std::uint64_t offset, std::uint32_t length, std::uint8_t* out,
                    const std::function<bool()>& client_alive) = 0;
  // How much of at most max bytes at offset to read at once: a source whose bytes
  // arrive in chunks stops at the chunk's end, so that each is sent once it is there.
  virtual std::uint32_t BlockAt(std::uint64_t offset, std::uint32_t max) {
    (void)offset;
    return max;
  }
};

// What the server serves. Called from the connection threads, several at once.
class ServedFiles {
 public:
  virtual ~ServedFiles() = default;
  virtual std::vector<ServedFile> List() = 0;
  virtual std::optional<ServedFile> Find(const FileHash& key) = 0;
  // A reader for a response that starts at offset.
  virtual std::unique_ptr<ServedReader> Open(const FileHash& key, std::uint64_t offset) = 0;
};

// "HOST:PORT", "HOST" (the default port), ":PORT" or "PORT" (on 127.0.0.1); an IPv6
// host in brackets. Port 0 takes a free port. False, with the reason, for anything
// else.
bool ParseListenAddress(const std::string& text, std::string* host, std::uint16_t* port,
                        std::string* error);

// A single range of a Range header against a file of size bytes.
struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable } kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
// No header, a malformed one or several ranges: the whole file (a server may ignore
// Range). "bytes=A-B", "bytes=A-" and "bytes=-N" give that part, cut at the end of the
// file; one that starts past the end (or asks for the last 0 bytes) is unsatisfiable.
ByteRange ParseRange(const std::string& header, std::uint64_t size);

class HttpServer {
 public:
  explicit HttpServer(ServedFiles* files);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; false with the reason in *error.
  bool Listen(const std::string& host, std::uint16_t port, std::string* error);
  // "http://127.0.0.1:8720" once listening.
  std::string BaseUrl() const;
  void Start();
  // Takes no new connection or request, lets every response in progress finish (or
  // cuts them, when cut is true), ends idle connections, and returns once every
  // connection thread is gone.
  void Stop(bool cut);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qbcli

/*
 * Serves the files of a cache, and a JSON list of them, over HTTP/1.1 on plain sockets;
 * Boost.Beast only parses the requests. Listen makes the socket and a wake pipe, Start runs the
 * accept thread, and that gives each connection a thread which alternates ReadRequest and Answer.
 * The threads share the stopping and cut flags and, under the mutex, the list of connections. Stop
 * writes one byte to the pipe that nobody reads, so it wakes every thread that polls there. Listen
 * must succeed before Start, and it expects a host that ParseListenAddress has checked.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <nlohmann/json.hpp>

#include "output.h"
#include "quorbel/host/key_text.h"
#include "decimal.h"
#include "tool_lock.h"

namespace qbcli {

namespace http = boost::beast::http;

namespace {

// A request's line and headers stay within this; a client that sends more is told 431.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// A connection with no request for this long is closed.
constexpr int kIdleMilliseconds = 15000;
// A client that takes nothing for this long is given up on.
constexpr int kSendStallMilliseconds = 60000;
constexpr std::uint32_t kBlock = 256 * 1024;

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  // A first wanted character exists at this point, so the search from the end finds one too and
  // the length is at least 1.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Sends every byte, waiting while the client's window is full; false when the client
// is gone, stalls, or the server cuts its responses.
bool SendAll(int fd, const void* data, std::size_t size, const std::atomic<bool>& cut) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  int stalled = 0;
  // The send never blocks; waiting is left to poll in steps of 200 ms, so a cut is noticed within
  // about that time. Only steps that time out add to stalled, and any progress resets it: 300
  // empty steps in a row make the 60000 ms.
  while (size != 0) {
    if (cut.load()) return false;
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
      stalled = 0;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    struct pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) stalled += 200;
    if (stalled >= kSendStallMilliseconds) return false;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

// Whether the client is still there: a closed connection reads as the end, or polls as
// hung up; bytes of a next request mean it is.
bool ClientAlive(int fd) {
  // A client that has merely shut down its sending side also counts as gone, because of POLLRDHUP.
  struct pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  char byte = 0;
  // MSG_PEEK leaves the byte in the socket, where ReadRequest will need it as the start of the
  // next request.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* host, std::uint16_t* port,
                        std::string* error) {
  std::string h = "127.0.0.1";
  std::string p;
  if (text.empty()) {
    *error = "the address is empty";
    return false;
  }
  if (text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      *error = "'" + text + "' opens a bracket it does not close";
      return false;
    }
    h = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        *error = "'" + text + "': expected ':PORT' after the bracket";
        return false;
      }
      p = text.substr(close + 2);
    }
  } else {
    const std::size_t colon = text.rfind(':');
    // The first and the last colon differ, so there are at least two and the split between address
    // and port would be ambiguous.
    if (colon != std::string::npos && text.find(':') != colon) {
      *error = "'" + text + "': write an IPv6 address in brackets, as [::1]:8720";
      return false;
    }
    if (colon != std::string::npos) {
      // With ":8080" the colon is at 0 and the default host stays.
      if (colon != 0) h = text.substr(0, colon);
      p = text.substr(colon + 1);
    } else if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      p = text;
    } else {
      h = text;
    }
  }
  // inet_pton resolves no names, so this one is translated by hand.
  if (h == "localhost") h = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, h.c_str(), &v4) != 1 && inet_pton(AF_INET6, h.c_str(), &v6) != 1) {
    *error = "'" + h + "' is not an IP address (like 127.0.0.1 or [::1])";
    return false;
  }
  std::uint64_t value = kDefaultServePort;
  if (!p.empty() || text.back() == ':') {
    if (!ParseDecimal(p, 65535, &value)) {
      *error = "'" + p + "' is not a port (0 to 65535; 0 takes a free one)";
      return false;
    }
  }
  *host = h;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// Works out which bytes a Range header asks for. A header that is missing, malformed, in another
// unit or lists several ranges yields the whole file, which Answer sends as a plain 200; only a
// well-formed range outside the file is unsatisfiable.
ByteRange ParseRange(const std::string& header, std::uint64_t size) {
  ByteRange whole;
  whole.length = size;
  const std::string text = Trim(header);
  if (text.compare(0, 6, "bytes=") != 0) return whole;
  const std::string ranges = Trim(text.substr(6));
  if (ranges.find(',') != std::string::npos) return whole;
  const std::size_t dash = ranges.find('-');
  if (dash == std::string::npos) return whole;
  const std::string a = Trim(ranges.substr(0, dash));
  const std::string b = Trim(ranges.substr(dash + 1));
  ByteRange range;
  range.kind = ByteRange::Kind::kPart;
  // The form "-N" asks for the last N bytes: -500 of 2000 gives first 1500 and length 500, and
  // -5000 is cut down to the whole 2000.
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!ParseDecimal(b, UINT64_MAX, &suffix)) return whole;
    if (suffix == 0 || size == 0) {
      range.kind = ByteRange::Kind::kUnsatisfiable;
      return range;
    }
    range.length = std::min(suffix, size);
    range.first = size - range.length;
    return range;
  }
  std::uint64_t first = 0;
  // Stays at the maximum for the open form "N-", and is brought down to the file's end below.
  std::uint64_t last = UINT64_MAX;
  if (!ParseDecimal(a, UINT64_MAX, &first)) return whole;
  if (!b.empty() && (!ParseDecimal(b, UINT64_MAX, &last) || last < first)) return whole;
  if (first >= size) {
    range.kind = ByteRange::Kind::kUnsatisfiable;
    return range;
  }
  // size is at least 1 here, as first is below it, so size - 1 cannot wrap. "bytes=1500-9999" of
  // 2000 gives last 1999 and length 500.
  last = std::min(last, size - 1);
  range.first = first;
  range.length = last - first + 1;
  return range;
}

struct HttpServer::Impl {
  // One client and its thread. done is written and read under the mutex; fd is set before the
  // thread starts and does not change afterwards.
  struct Connection {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };

  explicit Impl(ServedFiles* f) : files(f) {}

  void AcceptLoop();
  void Serve(Connection* connection);
  // Reads one request; false when the connection should end (closed, idle, stopping,
  // or a request it answered with an error).
  bool ReadRequest(int fd, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::empty_body>& parser);
  // Answers one request; false when the connection should end.
  bool Answer(int fd, const http::request<http::empty_body>& request);
  bool SendHead(int fd, int status, const std::vector<std::string>& fields, std::uint64_t length,
                bool keep_alive);
  bool SendError(int fd, int status, const std::string& text, bool keep_alive);
  void Reap();

  // Borrowed: the files must outlive the server, whose threads call into them until Stop has
  // joined them.
  ServedFiles* const files;
  // -1 means not listening, and Stop then has nothing to do.
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::string host;
  std::uint16_t port = 0;
  std::thread accept_thread;
  // Ends connections between requests; a response under way is still finished.
  std::atomic<bool> stopping{false};
  // Also ends responses under way: SendAll and the read loop in Answer look at it.
  std::atomic<bool> cut{false};

  ToolMutex mutex;
  // A list, because each thread keeps a pointer to its element, and adding or erasing others must
  // not move it.
  std::list<Connection> connections QBCLI_GUARDED_BY(mutex);
};

// length is announced as given, so a HEAD answer can state the size of a body that is not sent. A
// persistent connection is the default in HTTP/1.1, so only the closing one is marked.
bool HttpServer::Impl::SendHead(int fd, int status, const std::vector<std::string>& fields,
                                std::uint64_t length, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const std::string& field : fields) head += field + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return SendAll(fd, head.data(), head.size(), cut);
}

bool HttpServer::Impl::SendError(int fd, int status, const std::string& text, bool keep_alive) {
  const std::string body = text + "\n";
  std::vector<std::string> fields = {"Content-Type: text/plain; charset=utf-8"};
  // HTTP requires a 405 to name the methods that are allowed.
  if (status == 405) fields.push_back("Allow: GET, HEAD");
  // True only if both parts went out and the connection may stay, so callers can return the result
  // as their own.
  return SendHead(fd, status, fields, body.size(), keep_alive) &&
         SendAll(fd, body.data(), body.size(), cut) && keep_alive;
}

bool HttpServer::Impl::ReadRequest(int fd, boost::beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& parser) {
  parser.header_limit(kHeaderLimit);
  // A request that announces a body with a Content-Length above 0 becomes a parse error, answered
  // with 400 below.
  parser.body_limit(0);
  for (;;) {
    // The buffer outlives the request: a client may send the next one early, and those bytes must
    // be parsed before the socket is waited on.
    if (buffer.size() != 0) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_done()) return true;
      if (ec == http::error::header_limit) {
        SendError(fd, 431, "the request's header is larger than 16 KiB", false);
        return false;
      }
      // need_more only says that the header is still incomplete; the loop then reads on.
      if (ec && ec != http::error::need_more) {
        SendError(fd, 400, "a malformed request: " + ec.message(), false);
        return false;
      }
    }
    // Bytes the parser has not consumed pile up here, so their number is bounded as well.
    if (buffer.size() > kHeaderLimit) {
      SendError(fd, 431, "the request's header is larger than 16 KiB", false);
      return false;
    }
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    const int ready = ::poll(p, 2, kIdleMilliseconds);
    if (ready <= 0 || (p[1].revents & POLLIN) != 0) return false;  // idle, or stopping
    auto space = buffer.prepare(8192);
    const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n <= 0) return false;
    buffer.commit(static_cast<std::size_t>(n));
  }
}

bool HttpServer::Impl::Answer(int fd, const http::request<http::empty_body>& request) {
  // Once the server is stopping, the last response tells the client that the connection closes.
  const bool keep_alive = request.keep_alive() && !stopping.load();
  const bool head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) {
    return SendError(fd, 405, "only GET and HEAD are served", keep_alive);
  }
  std::string path(request.target());
  // A query is ignored; without a question mark find gives npos and the whole path stays.
  path = path.substr(0, path.find('?'));
  if (path == "/") {
    nlohmann::ordered_json doc;
    doc["schema"] = kJsonSchema;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ServedFile& file : files->List()) {
      nlohmann::ordered_json entry;
      entry["key"] = quorbel::host::KeyToText(file.key);
      entry["size"] = file.size;
      entry["state"] = file.state;
      entry["served"] = file.servable;
      entry["url"] = "/" + quorbel::host::KeyToText(file.key);
      list.push_back(entry);
    }
    doc["files"] = list;
    const std::string body = doc.dump(2) + "\n";
    if (!SendHead(fd, 200, {"Content-Type: application/json"}, body.size(), keep_alive)) return false;
    return (head || SendAll(fd, body.data(), body.size(), cut)) && keep_alive;
  }
  FileHash key{};
  // 41 is the slash plus 40 digits. The length is checked first, so substr(1) has a character to
  // skip.
  if (path.size() != 41 || !quorbel::host::KeyFromText(path.substr(1), &key)) {
    return SendError(fd, 404, "no such file: a file is served at /KEY (40 hexadecimal digits)",
                     keep_alive);
  }
  const std::optional<ServedFile> file = files->Find(key);
  if (!file) return SendError(fd, 404, path.substr(1) + " is not in this cache", keep_alive);
  // The file is known but cannot be served now, hence a conflict with its own reason and not a
  // 404.
  if (!file->servable) return SendError(fd, 409, file->why_not, keep_alive);
  const std::string key_text = quorbel::host::KeyToText(key);
  std::string range_header;
  if (auto it = request.find(http::field::range); it != request.end()) {
    range_header = std::string(it->value());
  }
  const ByteRange range = ParseRange(range_header, file->size);
  std::vector<std::string> fields = {"Content-Type: application/octet-stream",
                                     "Accept-Ranges: bytes", "ETag: \"" + key_text + "\""};
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    fields.push_back("Content-Range: bytes */" + std::to_string(file->size));
    if (!SendHead(fd, 416, fields, 0, keep_alive)) return false;
    return keep_alive;
  }
  int status = 200;
  if (range.kind == ByteRange::Kind::kPart) {
    status = 206;
    // The header wants the last position, not a length: first 500 and length 500 of 2000 give
    // "500-999/2000".
    fields.push_back("Content-Range: bytes " + std::to_string(range.first) + "-" +
                     std::to_string(range.first + range.length - 1) + "/" +
                     std::to_string(file->size));
  }
  if (!SendHead(fd, status, fields, range.length, keep_alive)) return false;
  // An empty file ends here, before a reader is opened for nothing.
  if (head || range.length == 0) return keep_alive;
  std::unique_ptr<ServedReader> reader = files->Open(key, range.first);
  std::vector<std::uint8_t> block(kBlock);
  // Handed to every Read, so that it can learn that the server cuts its responses or the client
  // has left.
  const std::function<bool()> alive = [this, fd] { return !cut.load() && ClientAlive(fd); };
  for (std::uint64_t done = 0; done < range.length;) {
    // The reader chooses the size, up to the smaller of kBlock and what is left. For a range of
    // 300000 bytes the first limit is 262144; if that is used in full, the next is 37856.
    const auto n = reader->BlockAt(
        range.first + done, static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, range.length - done)));
    // Bytes that cannot be had end the response short: the client sees it cut.
    if (!reader->Read(range.first + done, n, block.data(), alive)) return false;
    if (!SendAll(fd, block.data(), n, cut)) return false;
    done += n;
  }
  return keep_alive;
}

void HttpServer::Impl::Serve(Connection* connection) {
  // A copy, because the element may be erased by Reap as soon as done is set, while this thread
  // still has to close the descriptor.
  const int fd = connection->fd;
  boost::beast::flat_buffer buffer;
  while (!stopping.load()) {
    // A parser serves a single message, so each request gets a new one, while the buffer carries
    // over.
    http::request_parser<http::empty_body> parser;
    if (!ReadRequest(fd, buffer, parser)) break;
    if (!Answer(fd, parser.get())) break;
  }
  {
    // Once done, Stop leaves the descriptor alone: its number may soon be another's.
    ToolLock lock(mutex);
    connection->done = true;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Collects connections that have ended. The threads are moved out under the lock and joined
// without it, so others are not held up; a thread that has set done has only its shutdown and
// close left, so the join is short.
void HttpServer::Impl::Reap() {
  std::vector<std::thread> finished;
  {
    ToolLock lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        finished.push_back(std::move(it->thread));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : finished) thread.join();
}

void HttpServer::Impl::AcceptLoop() {
  for (;;) {
    struct pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    // The timeout of one second lets Reap run even when no client comes. An interrupted poll
    // leaves revents at 0 and simply goes round again.
    if (::poll(p, 2, 1000) < 0 && errno != EINTR) break;
    if ((p[1].revents & POLLIN) != 0) break;
    Reap();
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A client may be gone again before it is accepted; that must not end the loop.
    if (fd < 0) continue;
    ToolLock lock(mutex);
    // Over the limit the client gets a fixed answer in a single attempt that does not wait, so a
    // slow one cannot hold up the accept thread.
    if (connections.size() >= static_cast<std::size_t>(kMaxConnections)) {
      static const char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    connections.emplace_back();
    Connection* connection = &connections.back();
    connection->fd = fd;
    // Started with the lock held: the new thread cannot set done before its own handle is stored
    // in the element.
    connection->thread = std::thread([this, connection] { Serve(connection); });
  }
}

HttpServer::HttpServer(ServedFiles* files) : impl_(std::make_unique<Impl>(files)) {}

// Cuts running responses, so destruction does not wait for slow downloads.
HttpServer::~HttpServer() { Stop(true); }

bool HttpServer::Listen(const std::string& host, std::uint16_t port, std::string* error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // The host is a bare numeric address, and only IPv6 has colons.
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // With SO_REUSEADDR a restarted server can bind its port while old connections still linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 128) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Read back from the socket, because for port 0 the system has chosen the number, and BaseUrl
  // must show the real one.
  impl_->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  impl_->host = host;
  impl_->listen_fd = fd;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    // Marks the server as not listening, so that a later Stop does not close the same descriptor
    // again.
    impl_->listen_fd = -1;
    return false;
  }
  impl_->wake_read = pipe_fds[0];
  impl_->wake_write = pipe_fds[1];
  return true;
}

std::string HttpServer::BaseUrl() const {
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" +
         std::to_string(impl_->port);
}

// The loop polls the descriptors that Listen made, so Listen comes first.
void HttpServer::Start() {
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

// Without cut, running responses are finished and Stop waits for them; with cut they are broken
// off. A second call, or one without a successful Listen, returns at once.
void HttpServer::Stop(bool cut) {
  if (impl_->listen_fd < 0) return;
  if (cut) impl_->cut.store(true);
  if (!impl_->stopping.exchange(true)) {
    const char byte = 0;
    (void)!::write(impl_->wake_write, &byte, 1);
  }
  // The accept thread goes first: after it no connection can be added, so the passes over the list
  // below see them all.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  if (cut) {
    ToolLock lock(impl_->mutex);
    for (Impl::Connection& connection : impl_->connections) {
      // Wakes a thread that waits on its client; the thread itself closes the descriptor.
      if (!connection.done) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  std::vector<std::thread> threads;
  {
    ToolLock lock(impl_->mutex);
    // Joining with the lock held would deadlock, since each thread takes the mutex to set done.
    // The elements stay in the list, because the threads still use them.
    for (Impl::Connection& connection : impl_->connections) threads.push_back(std::move(connection.thread));
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  {
    ToolLock lock(impl_->mutex);
    // Only now, with every thread joined, does nothing point into the list any more.
    impl_->connections.clear();
  }
  ::close(impl_->listen_fd);
  ::close(impl_->wake_read);
  ::close(impl_->wake_write);
  impl_->listen_fd = -1;
}

}  // namespace qbcli

/*
 * Prepares libcurl for the program's requests and learns a file's size from a one-byte request.
 * ProbeUrl sets libcurl up, takes a handle from NewEasyHandle and asks for the range 0-0;
 * ProbeHeader passes each header line to ParseContentRangeHeader and keeps the outcome in a
 * ProbeState on the caller's stack, while ProbeBody stops the transfer. The status is then weighed
 * together with the range or the length that was found. InitHttp has to succeed before handles are
 * used.
 */
#include "http_client.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "quorbel/version.h"

namespace qbcli {

namespace {

constexpr long kConnectTimeoutSeconds = 15;
// A request that receives nothing for this long has stalled.
constexpr long kStallSeconds = 30;
constexpr long kReceiveBuffer = 256 * 1024;

// Reads digits from *at and moves *at past them; on failure neither output changes. The limit of
// 19 digits rules out overflow: the largest such number, 9999999999999999999, is still below 2^64
// (18446744073709551616).
bool ParseUnsigned(const std::string& text, std::size_t* at, std::uint64_t* value) {
  std::size_t i = *at;
  std::uint64_t n = 0;
  const std::size_t start = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    if (i - start >= 19) return false;
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == start) return false;
  *at = i;
  *value = n;
  return true;
}

}  // namespace

bool InitHttp(std::string* error) {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // call_once makes threads that arrive together wait for the one set-up, and the static result
  // gives later callers the same answer.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    *error = std::string("libcurl cannot start: ") + curl_easy_strerror(result);
    return false;
  }
  return true;
}

CURL* NewEasyHandle(const std::string& url, char* error) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  error[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and writes to it during transfers, so the buffer must live as long
  // as the handle uses it.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  // Without this libcurl may use signals for timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next line: less than 1 byte per second over 30 seconds ends the transfer,
  // however long a healthy download takes.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "quorbel/" QUORBEL_VERSION_STRING);
  return easy;
}

bool ParseContentRangeHeader(const std::string& line, ContentRange* range) {
  static const char kName[] = "content-range:";
  if (line.size() < sizeof kName - 1) return false;
  // Header names are case-insensitive, so the line is lowered before the comparison; the loop
  // leaves out the terminating zero of kName.
  for (std::size_t i = 0; i + 1 < sizeof kName; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  std::size_t at = sizeof kName - 1;
  while (at < line.size() && line[at] == ' ') ++at;
  if (line.compare(at, 6, "bytes ") != 0) return false;
  at += 6;
  ContentRange out;
  // Each step moves at past what it has read: "0-0/1234" yields first 0, the dash, last 0, the
  // slash, and leaves at on the total. The bounds are checked before each character is looked at.
  if (!ParseUnsigned(line, &at, &out.first) || at >= line.size() || line[at++] != '-' ||
      !ParseUnsigned(line, &at, &out.last) || at >= line.size() || line[at++] != '/' ||
      out.last < out.first) {
    return false;
  }
  if (at < line.size() && line[at] == '*') {
    ++at;
  } else {
    // Positions count from 0, so last must be below the total: 0-99/100 passes, 0-100/100 does
    // not.
    if (!ParseUnsigned(line, &at, &out.total) || out.last >= out.total) return false;
    out.total_known = true;
  }
  while (at < line.size() && (line[at] == ' ' || line[at] == '\r' || line[at] == '\n')) ++at;
  if (at != line.size()) return false;
  *range = out;
  return true;
}

namespace {

struct ProbeState {
  ContentRange range;
  bool have_range = false;
};

std::size_t ProbeHeader(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* state = static_cast<ProbeState*>(arg);
  const std::string line(data, size * count);
  // A redirect brings several header blocks through this callback. Each status line drops the
  // range of the block before, so only the final answer counts.
  if (line.rfind("HTTP/", 0) == 0) state->have_range = false;
  if (ParseContentRangeHeader(line, &state->range)) state->have_range = true;
  return size * count;
}

// The body is not wanted: the headers say it all. Ending the transfer at its first
// bytes keeps a mirror that ignores the range from sending the whole file.
std::size_t ProbeBody(char*, std::size_t, std::size_t, void*) { return CURL_WRITEFUNC_ERROR; }

}  // namespace

UrlProbe ProbeUrl(const std::string& url) {
  UrlProbe probe;
  if (!InitHttp(&probe.error)) return probe;
  char error[CURL_ERROR_SIZE];
  CURL* easy = NewEasyHandle(url, error);
  if (easy == nullptr) {
    probe.error = "libcurl cannot make a request";
    return probe;
  }
  ProbeState state;
  curl_easy_setopt(easy, CURLOPT_RANGE, "0-0");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ProbeHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ProbeBody);
  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(easy);
  // A write error is the expected end here, because ProbeBody refuses the first bytes on purpose.
  if (result != CURLE_OK && result != CURLE_WRITE_ERROR) {
    probe.error = error[0] != '\0' ? error : curl_easy_strerror(result);
    return probe;
  }
  // The total after the slash is the file's size; the content length of a 206 covers just the one
  // byte asked for.
  if (status == 206 && state.have_range && state.range.total_known) {
    probe.ok = true;
    probe.size = state.range.total;
    probe.ranges = true;
  } else if (status == 200 && length >= 0) {
    probe.ok = true;
    probe.size = static_cast<std::uint64_t>(length);
  } else if (status == 416) {
    // Nothing to give from byte 0: an empty file.
    probe.ok = true;
    probe.size = 0;
    probe.ranges = true;
  } else if (status == 200 || status == 206) {
    probe.error = "answered without saying how long the file is";
  } else {
    probe.error = "answered HTTP " + std::to_string(status);
  }
  return probe;
}

}  // namespace qbcli

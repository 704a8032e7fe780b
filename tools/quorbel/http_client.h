// What every request of a fetch shares: libcurl set up once, an easy handle with the
// program's safe defaults, the Content-Range of an answer, and a first look at a URL
// (its size, and whether it serves byte ranges).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace qbcli {

// Sets libcurl up for the process (once; later calls only say how it went).
bool InitHttp(std::string* error);

// An easy handle for url: http and https only, also after a redirect (at most 5),
// no compression (the bytes are what the digests cover), a connect timeout and a
// stall timeout, error text into error (CURL_ERROR_SIZE bytes). Null when libcurl
// cannot make one.
CURL* NewEasyHandle(const std::string& url, char* error);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  bool total_known = false;
};
// A "Content-Range: bytes FIRST-LAST/TOTAL" header line (TOTAL may be *); false for
// any other line.
bool ParseContentRangeHeader(const std::string& line, ContentRange* range);

struct UrlProbe {
  bool ok = false;
  std::uint64_t size = 0;
  bool ranges = false;  // answers a byte range with 206
  std::string error;    // why not ok
};
// Asks url for its first byte: a 206 gives the size and says it serves ranges, a 200
// gives the size from its length (and no ranges). Nothing of the body is kept.
UrlProbe ProbeUrl(const std::string& url);

}  // namespace qbcli

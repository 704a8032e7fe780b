// Metalink 4 documents (RFC 5854): reading the description of one file (its size, its
// hashes, the digests of its pieces and the URLs of its mirrors), and writing one.
//
// A Metalink is outside input. Reading is bounded: the document is at most
// kMaxMetalinkBytes, a file has at most kMaxPieceDigests pieces and kMaxMirrors URLs,
// and nothing in it names a local path (the file name is for messages only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digests.h"

namespace qbcli {

constexpr std::size_t kMaxMetalinkBytes = 64u << 20;
constexpr std::size_t kMaxPieceDigests = 1u << 20;
constexpr std::size_t kMaxMirrors = 1000;
constexpr std::size_t kMaxUrlLength = 8192;
// Mirrors without a priority come after every mirror with one.
constexpr std::uint32_t kNoPriority = 1000000;

struct MirrorUrl {
  std::string url;
  std::uint32_t priority = kNoPriority;  // 1 is the most preferred
};

struct NamedHash {
  std::string type;  // lowercase, as named: "sha-256", "md5", ...
  std::vector<std::uint8_t> digest;
};

struct MetalinkFile {
  std::string name;  // for messages only; never used as a path
  std::optional<std::uint64_t> size;
  std::vector<NamedHash> hashes;  // of the whole file
  // <pieces>: absent when piece_length is 0.
  std::uint64_t piece_length = 0;
  std::string piece_type;  // lowercase
  std::vector<std::vector<std::uint8_t>> piece_digests;
  std::vector<MirrorUrl> mirrors;          // http and https only, in document order
  std::vector<std::string> skipped_urls;   // other schemes, not used
};

// Reads a Metalink 4 document that describes exactly one file. False, with the reason
// in *error, for anything else: not XML, not Metalink 4, no or several files, values
// out of range, too many pieces or URLs, digests that are not hex of their type's
// length, a piece count that does not fit the size.
bool ParseMetalink(const std::string& text, MetalinkFile* file, std::string* error);

// The length in bytes of a digest of the named type, 0 for a type not known here.
std::size_t DigestLength(const std::string& type);

// A Metalink 4 document of one file: its size, its SHA-256, its pieces of
// piece_length bytes with their SHA-1 digests, and the URLs as mirrors of equal
// priority. name is written as the file's name.
std::string WriteMetalink(const std::string& name, std::uint64_t size, const Sha256Digest& sha256,
                          std::uint64_t piece_length, const std::vector<Sha1Digest>& pieces,
                          const std::vector<std::string>& urls);

// True for an http:// or https:// URL (the scheme in any case) with a host.
bool IsHttpUrl(const std::string& text);

}  // namespace qbcli

/*
 * Reads a Metalink 4 document that describes one file, and writes such documents. Reading goes
 * from the whole to the parts: ParseMetalink checks the size, the XML, the root element and its
 * namespace, then hands the single file element to ReadFile, which takes the size, hashes, pieces
 * and URLs from it and checks that they agree. The first check that fails puts its reason in the
 * error string and ends the reading, and the caller's result is assigned only once everything has
 * passed. Writing is separate: it builds the text directly, without the XML library, in the form
 * the reader accepts.
 */
#include "metalink.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <pugixml.hpp>

#include "decimal.h"

namespace qbcli {

namespace {

constexpr const char* kMetalinkNamespace = "urn:ietf:params:xml:ns:metalink";

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for negative values, which bytes above 0x7f are where
  // char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trimmed(const char* text) {
  std::string s = text;
  const char* space = " \t\r\n";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  // Both positions are inclusive, hence the + 1: for " ab " they are 1 and 2, which gives 2
  // characters. Text of whitespace alone has already returned as empty.
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Element names carry the prefix the document bound to the Metalink namespace ("" for
// the default namespace).
class Names {
 public:
  explicit Names(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string operator()(const char* local) const {
    // pugixml does not resolve namespaces, so elements are matched by their literal names: prefix
    // "m" and "file" give "m:file".
    return prefix_.empty() ? std::string(local) : prefix_ + ":" + local;
  }

 private:
  std::string prefix_;
};

// Decodes hex into *out. A known type fixes how many bytes the digest has, such as 20 for sha-1;
// type must already be in lower case, as DigestLength compares exactly.
bool ReadDigest(const std::string& type, const std::string& hex, std::vector<std::uint8_t>* out) {
  std::size_t length = DigestLength(type);
  if (length == 0) {
    // A type not known here: kept as given, if it is hex at all.
    if (hex.size() % 2 != 0 || hex.size() > 256) return false;
    // The length comes from the text itself, at most 128 bytes after the check above.
    length = hex.size() / 2;
  }
  out->resize(length);
  return FromHexText(hex, out->data(), length);
}

// Returns false in every case, so that a caller can set the reason and leave in one statement.
bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Fills *file as it goes and leaves it partly filled on failure, so it must be given an object
// that can be thrown away, as ParseMetalink does.
bool ReadFile(const pugi::xml_node& node, const Names& name, MetalinkFile* file,
              std::string* error) {
  // The element names outlive the loops over them: pugixml keeps the pointer.
  const std::string size_name = name("size");
  const std::string hash_name = name("hash");
  const std::string pieces_name = name("pieces");
  const std::string url_name = name("url");
  file->name = node.attribute("name").as_string();
  // The size is optional. Without it file->size stays unset, and the piece count cannot be checked
  // at the end.
  if (pugi::xml_node size = node.child(size_name.c_str())) {
    std::uint64_t value = 0;
    if (!ParseDecimal(Trimmed(size.child_value()), UINT64_MAX, &value)) {
      return Fail(error, "its <size> is not a whole number of bytes");
    }
    file->size = value;
  }
  for (pugi::xml_node hash : node.children(hash_name.c_str())) {
    NamedHash named;
    named.type = Lower(hash.attribute("type").as_string());
    if (!ReadDigest(named.type, Trimmed(hash.child_value()), &named.digest)) {
      return Fail(error, "its <hash type=\"" + named.type + "\"> is not a digest of that type");
    }
    file->hashes.push_back(std::move(named));
  }
  for (pugi::xml_node pieces : node.children(pieces_name.c_str())) {
    const std::string type = Lower(pieces.attribute("type").as_string());
    // Several <pieces> are allowed, one per hash type; SHA-1 is taken when present,
    // else the first.
    if (file->piece_length != 0 && !(file->piece_type != "sha-1" && type == "sha-1")) continue;
    // A length of 0 is refused for two more reasons: piece_length 0 marks that no pieces have been
    // taken yet, and the length is a divisor in the count check below.
    std::uint64_t length = 0;
    if (!ParseDecimal(Trimmed(pieces.attribute("length").as_string()), UINT32_MAX, &length) ||
        length == 0) {
      return Fail(error, "its <pieces length> is not a whole number of bytes from 1 to 4 GiB - 1");
    }
    // Collected apart and moved in after the whole list has been read, so a sha-1 list replaces an
    // earlier one of another type completely instead of adding to it.
    std::vector<std::vector<std::uint8_t>> digests;
    for (pugi::xml_node hash : pieces.children(hash_name.c_str())) {
      // Tested before each addition: a list of exactly kMaxPieceDigests passes, and one more fails
      // before it takes up memory.
      if (digests.size() == kMaxPieceDigests) {
        return Fail(error, "it lists more than " + std::to_string(kMaxPieceDigests) +
                               " pieces, more than any file the cache holds needs");
      }
      std::vector<std::uint8_t> digest;
      if (!ReadDigest(type, Trimmed(hash.child_value()), &digest)) {
        // Pieces are numbered from 0 here, as the count read so far is the index of the bad one.
        return Fail(error, "piece " + std::to_string(digests.size()) + " has no " + type +
                               " digest (hex) in its <hash>");
      }
      digests.push_back(std::move(digest));
    }
    file->piece_length = length;
    file->piece_type = type;
    file->piece_digests = std::move(digests);
  }
  for (pugi::xml_node url : node.children(url_name.c_str())) {
    // Skipped URLs count too, so the two lists together stay within the limit whatever schemes the
    // document uses.
    if (file->mirrors.size() + file->skipped_urls.size() == kMaxMirrors) {
      return Fail(error, "it lists more than " + std::to_string(kMaxMirrors) + " URLs");
    }
    MirrorUrl mirror;
    mirror.url = Trimmed(url.child_value());
    if (mirror.url.size() > kMaxUrlLength) {
      return Fail(error, "one of its URLs is longer than " + std::to_string(kMaxUrlLength) +
                             " characters");
    }
    // The priority is optional; without the attribute the mirror keeps the value MirrorUrl starts
    // with.
    if (pugi::xml_attribute priority = url.attribute("priority")) {
      std::uint64_t value = 0;
      if (!ParseDecimal(Trimmed(priority.as_string()), 999999, &value) || value == 0) {
        return Fail(error, "a <url priority> is not a whole number from 1 to 999999");
      }
      mirror.priority = static_cast<std::uint32_t>(value);
    }
    // A URL of another scheme, such as ftp, does not fail the document: it is set aside, without
    // its priority, and the rest is still read.
    if (IsHttpUrl(mirror.url)) {
      file->mirrors.push_back(std::move(mirror));
    } else {
      file->skipped_urls.push_back(mirror.url);
    }
  }
  // Compared only when both the size and a piece list were given. The division rounds up, as the
  // last piece may be short: 10 bytes in pieces of 4 make (10 + 3) / 4 = 3 digests.
  if (file->piece_length != 0 && file->size) {
    const std::uint64_t expected = (*file->size + file->piece_length - 1) / file->piece_length;
    if (file->piece_digests.size() != expected) {
      return Fail(error, "its <pieces> lists " + std::to_string(file->piece_digests.size()) +
                             " digests, but " + std::to_string(*file->size) + " bytes in pieces of " +
                             std::to_string(file->piece_length) + " make " +
                             std::to_string(expected));
    }
  }
  return true;
}

}  // namespace

// The digest's length in bytes, or 0 for a type not known here, which ReadDigest takes as a sign
// to go by the hex text instead.
std::size_t DigestLength(const std::string& type) {
  if (type == "sha-1") return 20;
  if (type == "sha-256") return 32;
  if (type == "md5") return 16;
  if (type == "sha-224") return 28;
  if (type == "sha-384") return 48;
  if (type == "sha-512") return 64;
  return 0;
}

bool IsHttpUrl(const std::string& text) {
  const std::string lower = Lower(text.substr(0, 8));
  std::size_t host = 0;
  if (lower.rfind("http://", 0) == 0) {
    host = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    host = 8;
  } else {
    return false;
  }
  if (text.size() <= host || text[host] == '/') return false;
  // No whitespace or control characters anywhere: they would end the request line.
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and count as
    // control characters; with it, UTF-8 passes.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
}

bool ParseMetalink(const std::string& text, MetalinkFile* file, std::string* error) {
  // Checked before parsing, which limits how much memory the parsed tree can take.
  if (text.size() > kMaxMetalinkBytes) {
    return Fail(error, "it is larger than " + std::to_string(kMaxMetalinkBytes >> 20) + " MiB");
  }
  pugi::xml_document doc;
  // No DOCTYPE processing: pugixml never expands entities beyond the predefined ones,
  // so a document cannot grow past its own size.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return Fail(error, std::string("it is not well-formed XML (") + parsed.description() +
                           " at byte " + std::to_string(parsed.offset) + ")");
  }
  const pugi::xml_node root = doc.document_element();
  const std::string root_name = root.name();
  // The prefix is whatever the root element uses: "m:metalink" splits into "m" and "metalink", and
  // its namespace is then looked up in the attribute "xmlns:m". Without a colon the attribute is
  // plain "xmlns".
  const std::size_t colon = root_name.find(':');
  const std::string prefix = colon == std::string::npos ? std::string() : root_name.substr(0, colon);
  const std::string local = colon == std::string::npos ? root_name : root_name.substr(colon + 1);
  const std::string xmlns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  // Only a declaration on the root itself counts. A missing attribute reads as an empty string and
  // so does not match.
  if (local != "metalink" || std::strcmp(root.attribute(xmlns.c_str()).as_string(),
                                         kMetalinkNamespace) != 0) {
    if (local == "metalink") {
      return Fail(error, "it is not a Metalink 4 document (RFC 5854, namespace " +
                             std::string(kMetalinkNamespace) + "); Metalink 3 is not read");
    }
    return Fail(error, "it is not a Metalink 4 document (its root element is <" + root_name + ">)");
  }
  const Names name(prefix);
  std::vector<pugi::xml_node> files;
  const std::string file_name = name("file");
  // All are gathered before the test, so that the message can say how many there are.
  for (pugi::xml_node node : root.children(file_name.c_str())) files.push_back(node);
  if (files.size() != 1) {
    return Fail(error, files.empty() ? std::string("it describes no <file>")
                                     : "it describes " + std::to_string(files.size()) +
                                           " files; fetch takes a Metalink of one file");
  }
  // Read into a local object, so that a failure leaves the caller's *file as it was.
  MetalinkFile out;
  if (!ReadFile(files[0], name, &out, error)) return false;
  *file = std::move(out);
  return true;
}

namespace {

// Makes text fit for both element content and quoted attributes. Control characters other than tab
// become "_", line breaks included, so "a", newline, "b" is written as "a_b"; bytes of UTF-8 pass
// through unchanged.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters have no place in XML 1.0 text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
          out += '_';
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

// The caller must pass one digest per piece, the last short piece included: the count is not
// checked here, but ReadFile refuses a document whose count does not match its size.
std::string WriteMetalink(const std::string& name, std::uint64_t size, const Sha256Digest& sha256,
                          std::uint64_t piece_length, const std::vector<Sha1Digest>& pieces,
                          const std::vector<std::string>& urls) {
  std::string out;
  // A digest line is 60 bytes long, 40 of them hex, so 64 for each covers the pieces. The string
  // still grows if long URLs need more than the rest.
  out.reserve(512 + pieces.size() * 64);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<metalink xmlns=\"" + std::string(kMetalinkNamespace) + "\">\n";
  out += "  <generator>quorbel</generator>\n";
  out += "  <file name=\"" + Escaped(name) + "\">\n";
  out += "    <size>" + std::to_string(size) + "</size>\n";
  out += "    <hash type=\"sha-256\">" + HexText(sha256.data(), sha256.size()) + "</hash>\n";
  // Without digests the element is left out entirely; an empty one would be read as a list of 0
  // digests and refused for any file that has bytes.
  if (!pieces.empty()) {
    out += "    <pieces length=\"" + std::to_string(piece_length) + "\" type=\"sha-1\">\n";
    for (const Sha1Digest& digest : pieces) {
      out += "      <hash>" + HexText(digest.data(), digest.size()) + "</hash>\n";
    }
    out += "    </pieces>\n";
  }
  for (const std::string& url : urls) {
    // Every URL gets the same priority, so their order states no preference. Escaping matters here
    // because query strings often hold an ampersand.
    out += "    <url priority=\"1\">" + Escaped(url) + "</url>\n";
  }
  out += "  </file>\n";
  out += "</metalink>\n";
  return out;
}

}  // namespace qbcli

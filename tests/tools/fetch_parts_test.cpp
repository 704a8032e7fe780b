// The parts of fetch and serve that stand on their own: the digests against OpenSSL,
// Metalink documents read and written, the HTTP details of the server and the client,
// and how the mirrors share the connections.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "digests.h"
#include "http_client.h"
#include "http_server.h"
#include "metalink.h"
#include "mirrors.h"

namespace qbcli {
namespace {

// The seed fixes the sequence of std::mt19937, which the standard defines exactly, so the same
// arguments give the same bytes in a later run and a failing length or step can be repeated. The
// cast keeps the low 8 bits of each output.
std::vector<std::uint8_t> Bytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> data(size);
  std::mt19937 random(seed);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

// Both digests work in 64-byte blocks and pad the last one with a length field, so 55 to 56 bytes
// is where the padding spills into one more block. Lengths 0 to 200 cross that edge three times
// (56, 120, 184) as well as the block ends 64, 128 and 192. The full 12365 bytes end 13 bytes into
// a block.
TEST(Digests, MatchOpenSslAtEveryLengthAroundTheBlocksAndInPieces) {
  const std::vector<std::uint8_t> data = Bytes(3 * 4096 + 77, 1);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  lengths.push_back(4096);
  lengths.push_back(data.size());
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    std::uint8_t sha1[20];
    std::uint8_t sha256[32];
    SHA1(data.data(), n, sha1);
    SHA256(data.data(), n, sha256);
    const Sha1Digest ours1 = Sha1Of(data.data(), n);
    const Sha256Digest ours256 = Sha256Of(data.data(), n);
    EXPECT_EQ(HexText(ours1.data(), 20), HexText(sha1, 20));
    EXPECT_EQ(HexText(ours256.data(), 32), HexText(sha256, 32));
  }
  // Updates of every size add up to the digest of the whole.
  for (std::size_t step : {1u, 3u, 63u, 64u, 65u, 1000u}) {
    // Steps of 63 and 65 make the piece boundary drift through the 64-byte block, so a partly
    // filled block is carried over between updates. 64 stays aligned, 1 fills a block byte by
    // byte, and 1000 spans several blocks at once.
    SCOPED_TRACE(step);
    Sha1 sha1;
    Sha256 sha256;
    for (std::size_t at = 0; at < data.size(); at += step) {
      // The last piece is cut to what is left: with a step of 1000 it is 365 bytes after twelve
      // full ones.
      const std::size_t n = std::min(step, data.size() - at);
      sha1.Update(data.data() + at, n);
      sha256.Update(data.data() + at, n);
    }
    // The one-shot digest of the whole data was held against OpenSSL in the loop above, so
    // equality here ties the piecewise result to OpenSSL too.
    EXPECT_EQ(sha1.Final(), Sha1Of(data.data(), data.size()));
    EXPECT_EQ(sha256.Final(), Sha256Of(data.data(), data.size()));
  }
}

// Writing gives lower case, while reading takes either case. The refused texts are one digit
// short, one digit long, of the right length with a letter past f, empty, and of the right length
// with a leading space, so a length check alone would not pass this test.
TEST(Digests, HexTextRoundTripsAndRefusesWhatIsNotHex) {
  const std::uint8_t bytes[3] = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexText(bytes, 3), "00abff");
  std::uint8_t out[3] = {};
  EXPECT_TRUE(FromHexText("00ABff", out, 3));
  EXPECT_EQ(HexText(out, 3), "00abff");
  for (const char* bad : {"00abf", "00abfff", "00abfg", "", " 0abff"}) {
    EXPECT_FALSE(FromHexText(bad, out, 3)) << bad;
  }
}

std::string Document(const std::string& file_body, const std::string& root_open =
                                                       "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">",
                     const std::string& root_close = "</metalink>") {
  return "<?xml version=\"1.0\"?>\n" + root_open + "<file name=\"a.bin\">" + file_body + "</file>" +
         root_close;
}

// The input varies what a reader has to normalise: blanks around the size, an upper-case hash
// type, URLs with and without a priority, and a scheme in capitals. The 20 bytes in pieces of 10
// need exactly the two piece digests given.
TEST(Metalink, ReadsSizeHashesPiecesAndMirrors) {
  const std::string digest1(40, 'a');
  const std::string digest2(40, 'b');
  const std::string sha256(64, 'c');
  MetalinkFile file;
  std::string error;
  ASSERT_TRUE(ParseMetalink(Document("<size> 20 </size><hash type=\"SHA-256\">" + sha256 +
                                         "</hash><pieces length=\"10\" type=\"sha-1\"><hash>" +
                                         digest1 + "</hash><hash>" + digest2 +
                                         "</hash></pieces>"
                                         "<url priority=\"2\">http://b/x</url>"
                                         "<url>https://c/x</url><url priority=\"1\">ftp://d/x</url>"
                                         "<url>HTTP://e/x</url>"),
                            &file, &error))
      << error;
  EXPECT_EQ(file.name, "a.bin");
  ASSERT_TRUE(file.size.has_value());
  EXPECT_EQ(*file.size, 20u);
  ASSERT_EQ(file.hashes.size(), 1u);
  EXPECT_EQ(file.hashes[0].type, "sha-256");
  EXPECT_EQ(HexText(file.hashes[0].digest.data(), 32), sha256);
  EXPECT_EQ(file.piece_length, 10u);
  EXPECT_EQ(file.piece_type, "sha-1");
  ASSERT_EQ(file.piece_digests.size(), 2u);
  EXPECT_EQ(HexText(file.piece_digests[1].data(), 20), digest2);
  // Four URLs go in and three mirrors come out, because the ftp one moves to skipped_urls. The
  // rest keep document order and are not sorted by priority: b has 2, while c and e have none and
  // get kNoPriority. The URL text itself keeps its capitals.
  ASSERT_EQ(file.mirrors.size(), 3u);
  EXPECT_EQ(file.mirrors[0].url, "http://b/x");
  EXPECT_EQ(file.mirrors[0].priority, 2u);
  EXPECT_EQ(file.mirrors[1].priority, kNoPriority);
  EXPECT_EQ(file.mirrors[2].url, "HTTP://e/x");
  EXPECT_EQ(file.skipped_urls, std::vector<std::string>{"ftp://d/x"});
}

// The sha-256 pieces come first in the text, so taking the first list would fail here: the sha-1
// list must win wherever it stands. A size of 5 in pieces of 8 makes one piece, and its 20-byte
// digest shows that the two lists were not mixed.
TEST(Metalink, APrefixedNamespaceAndSha1PiecesBesideOthers) {
  const std::string sha1_piece = "<m:hash>" + std::string(40, '1') + "</m:hash>";
  const std::string sha256_piece = "<m:hash>" + std::string(64, '2') + "</m:hash>";
  const std::string text =
      "<m:metalink xmlns:m=\"urn:ietf:params:xml:ns:metalink\"><m:file name=\"f\"><m:size>5</m:size>"
      "<m:pieces length=\"8\" type=\"sha-256\">" + sha256_piece + "</m:pieces>"
      "<m:pieces length=\"8\" type=\"sha-1\">" + sha1_piece + "</m:pieces>"
      "<m:url>http://a/f</m:url></m:file></m:metalink>";
  MetalinkFile file;
  std::string error;
  ASSERT_TRUE(ParseMetalink(text, &file, &error)) << error;
  EXPECT_EQ(file.piece_type, "sha-1");
  ASSERT_EQ(file.piece_digests.size(), 1u);
  EXPECT_EQ(file.piece_digests[0].size(), 20u);
  EXPECT_EQ(file.mirrors.size(), 1u);
}

TEST(Metalink, RefusesWhatItCannotUseAndSaysWhy) {
  const std::string piece = "<hash>" + std::string(40, 'a') + "</hash>";
  // Here said is a fragment the error must contain, so the wording around it may change without
  // touching the table. 18446744073709551616 is 2^64, one more than a 64-bit size can hold. In the
  // row where count and size disagree, 3 bytes in pieces of 1 need three digests but one is
  // listed.
  struct Case {
    std::string name;
    std::string text;
    std::string said;
  } cases[] = {
      {"empty", "", "not well-formed XML"},
      {"other root", "<rss/>", "its root element is <rss>"},
      {"no namespace", "<metalink><file name=\"x\"/></metalink>", "not a Metalink 4 document"},
      {"no file", "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"/>", "describes no <file>"},
      {"size not a number", Document("<size>12k</size>"), "not a whole number of bytes"},
      {"size beyond 64 bits", Document("<size>18446744073709551616</size>"), "not a whole number"},
      {"piece length 0", Document("<size>1</size><pieces length=\"0\" type=\"sha-1\">" + piece + "</pieces>"),
       "<pieces length>"},
      {"short digest", Document("<size>1</size><pieces length=\"1\" type=\"sha-1\"><hash>abc</hash></pieces>"),
       "piece 0 has no sha-1 digest"},
      {"count and size disagree", Document("<size>3</size><pieces length=\"1\" type=\"sha-1\">" + piece + "</pieces>"),
       "lists 1 digests, but 3 bytes in pieces of 1 make 3"},
      {"priority 0", Document("<size>1</size><url priority=\"0\">http://a/b</url>"), "<url priority>"},
      {"bad file hash", Document("<size>1</size><hash type=\"sha-256\">00</hash>"), "not a digest of that type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetalinkFile file;
    std::string error;
    EXPECT_FALSE(ParseMetalink(c.text, &file, &error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
}

// Goes one past each limit in turn. The declared size equals the number of pieces, so the count
// and the size agree and only the limit on pieces is left to object.
TEST(Metalink, PieceAndMirrorCountsAreBounded) {
  std::string many = "<size>" + std::to_string(kMaxPieceDigests + 1) + "</size><pieces length=\"1\" type=\"sha-1\">";
  const std::string piece = "<hash>" + std::string(40, 'a') + "</hash>";
  // A piece takes 53 characters, so 1048577 of them come to about 53 MiB, under the 64 MiB limit
  // on the whole document. Longer markup per piece could cross that limit and bring a different
  // refusal than the one expected below.
  many.reserve(many.size() + (kMaxPieceDigests + 1) * piece.size() + 64);
  for (std::size_t i = 0; i <= kMaxPieceDigests; ++i) many += piece;
  many += "</pieces>";
  MetalinkFile file;
  std::string error;
  EXPECT_FALSE(ParseMetalink(Document(many), &file, &error));
  EXPECT_NE(error.find("more than 1048576 pieces"), std::string::npos) << error;

  std::string urls = "<size>1</size>";
  for (std::size_t i = 0; i <= kMaxMirrors; ++i) urls += "<url>http://a/" + std::to_string(i) + "</url>";
  EXPECT_FALSE(ParseMetalink(Document(urls), &file, &error));
  EXPECT_NE(error.find("more than 1000 URLs"), std::string::npos) << error;

  // Blanks alone are not well-formed XML either, so the message about the size shows that this
  // limit is what gets reported for an oversized text.
  EXPECT_FALSE(ParseMetalink(std::string(kMaxMetalinkBytes + 1, ' '), &file, &error));
  EXPECT_NE(error.find("larger than 64 MiB"), std::string::npos) << error;
}

// 2500 bytes in pieces of 1000 give digests over 1000, 1000 and 500 bytes. The name and the first
// URL hold characters that are markup in XML, so they survive the trip only if the writer escapes
// them and the parser turns them back.
TEST(Metalink, WhatIsWrittenReadsBackWithNamesEscaped) {
  const std::vector<std::uint8_t> data = Bytes(2500, 2);
  std::vector<Sha1Digest> pieces;
  for (std::size_t at = 0; at < data.size(); at += 1000) {
    pieces.push_back(Sha1Of(data.data() + at, std::min<std::size_t>(1000, data.size() - at)));
  }
  const std::string text = WriteMetalink("a <b> & \"c\"", data.size(), Sha256Of(data.data(), data.size()),
                                         1000, pieces, {"http://m1/a?x=1&y=2", "https://m2/a"});
  MetalinkFile file;
  std::string error;
  ASSERT_TRUE(ParseMetalink(text, &file, &error)) << error;
  EXPECT_EQ(file.name, "a <b> & \"c\"");
  EXPECT_EQ(*file.size, data.size());
  EXPECT_EQ(file.piece_length, 1000u);
  ASSERT_EQ(file.piece_digests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // A digest read back can be of another length than SHA-1's, so the comparison goes by
    // iterators over the bytes of the expected one.
    EXPECT_TRUE(std::equal(pieces[i].begin(), pieces[i].end(), file.piece_digests[i].begin()));
  }
  ASSERT_EQ(file.mirrors.size(), 2u);
  EXPECT_EQ(file.mirrors[0].url, "http://m1/a?x=1&y=2");
  // Only equality is asked for: whatever priority the writer gives, it must not favour one of the
  // mirrors passed in.
  EXPECT_EQ(file.mirrors[0].priority, file.mirrors[1].priority);
}

TEST(HttpDetails, UrlsAreHttpOrHttpsWithAHostAndNothingThatEndsALine) {
  for (const char* good : {"http://a/b", "HTTPS://a:8/b?c", "http://127.0.0.1:1/f"}) {
    EXPECT_TRUE(IsHttpUrl(good)) << good;
  }
  // A third slash leaves the host empty, as does a URL that stops after the scheme. A blank would
  // split the HTTP request line, and a CR LF would end it and turn the rest into a header line of
  // its own.
  for (const char* bad : {"ftp://a/b", "http:/a", "http:///a", "file:///etc/passwd", "http://a/b c",
                          "http://a/\r\nX: y", "http://"}) {
    EXPECT_FALSE(IsHttpUrl(bad)) << bad;
  }
}

// The header name matches in either case, the blank after the colon may be missing, and * stands
// for an unknown total. The last position is inclusive, so 0-99 is the largest range of 100 bytes
// and 0-100 is refused.
TEST(HttpDetails, ContentRangeHeaders) {
  struct Case {
    const char* line;
    bool ok;
    std::uint64_t first, last, total;
    bool total_known;
  } cases[] = {
      {"Content-Range: bytes 0-99/1000\r\n", true, 0, 99, 1000, true},
      {"content-range:bytes 5-5/*\r\n", true, 5, 5, 0, false},
      {"Content-Range: bytes 10-5/100\r\n", false, 0, 0, 0, false},
      {"Content-Range: bytes 0-100/100\r\n", false, 0, 0, 0, false},
      {"Content-Range: items 0-1/2\r\n", false, 0, 0, 0, false},
      {"Content-Length: 5\r\n", false, 0, 0, 0, false},
      {"Content-Range: bytes 0-1/2 trailing\r\n", false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ContentRange range;
    // A wrong outcome ends the test here, so the fields below are read only after a successful
    // parse. The zeros in the refused rows are never compared.
    ASSERT_EQ(ParseContentRangeHeader(c.line, &range), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
    EXPECT_EQ(range.total_known, c.total_known);
    if (c.total_known) {
      EXPECT_EQ(range.total, c.total);
    }
  }
}

// Positions run from 0 to 999. A suffix counts from the end, so -10 starts at 1000 - 10 = 990, and
// -5000 is cut to all 1000 bytes yet stays a part. An end past the file is cut too: 500-99999
// leaves 500 bytes. Ranges that are malformed, reversed, multiple or in another unit are ignored
// and give the whole file, whereas well-formed ones that select no byte are unsatisfiable.
TEST(HttpDetails, RangeHeadersAgainstAFileOf1000Bytes) {
  using Kind = ByteRange::Kind;
  struct Case {
    const char* header;
    Kind kind;
    std::uint64_t first, length;
  } cases[] = {
      {"", Kind::kWhole, 0, 1000},
      {"bytes=0-99", Kind::kPart, 0, 100},
      {"bytes=990-", Kind::kPart, 990, 10},
      {"bytes=-10", Kind::kPart, 990, 10},
      {"bytes=-5000", Kind::kPart, 0, 1000},
      {"bytes=500-99999", Kind::kPart, 500, 500},
      {"bytes=1000-", Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", Kind::kUnsatisfiable, 0, 0},
      {"bytes=5-1", Kind::kWhole, 0, 1000},
      {"bytes=0-1,3-4", Kind::kWhole, 0, 1000},
      {"lines=0-1", Kind::kWhole, 0, 1000},
      {"bytes=x-1", Kind::kWhole, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const ByteRange range = ParseRange(c.header, 1000);
    EXPECT_EQ(range.kind, c.kind);
    if (c.kind == Kind::kUnsatisfiable) continue;
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.length, c.length);
  }
  // An empty file has no byte 0, so even the range that starts there cannot be met.
  EXPECT_EQ(ParseRange("bytes=0-", 0).kind, Kind::kUnsatisfiable);
}

TEST(HttpDetails, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:9000", true, "127.0.0.1", 9000},
      {"127.0.0.1", true, "127.0.0.1", kDefaultServePort},
      {":0", true, "127.0.0.1", 0},
      {"8080", true, "127.0.0.1", 8080},
      {"localhost:1", true, "127.0.0.1", 1},
      {"[::1]:7", true, "::1", 7},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"::1:7", false, "", 0},
      {"example.com:80", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"[::1", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    // Starts at 1 so that the row with port 0 passes only if the parser really writes the 0.
    std::uint16_t port = 1;
    std::string error;
    ASSERT_EQ(ParseListenAddress(c.text, &host, &port, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// Hands out n connections one by one and counts where each went.
std::vector<int> Share(MirrorPool& pool, int n, std::uint64_t avoid = 0) {
  // The connections are started but not finished, so they pile up in the pool and each choice sees
  // the load left by the earlier ones, also across calls on the same pool. In avoid, bit i stands
  // for mirror i.
  std::vector<int> counts(pool.size());
  for (int i = 0; i < n; ++i) {
    const int m = pool.Choose(avoid);
    EXPECT_GE(m, 0);
    // Choose gives -1 when no mirror is usable; the loop must stop before that is used as an
    // index.
    if (m < 0) break;
    pool.Started(static_cast<std::size_t>(m));
    ++counts[static_cast<std::size_t>(m)];
  }
  return counts;
}

TEST(Mirrors, ConnectionsFollowPriorityThenSpeed) {
  {
    MirrorPool pool({{"http://a/", 1}, {"http://b/", 1}});
    EXPECT_EQ(Share(pool, 8), (std::vector<int>{4, 4}));
  }
  {
    // A lower priority weighs half: a third of the connections.
    MirrorPool pool({{"http://a/", 1}, {"http://b/", 5}});
    // The weights are 1 and 1/2, so 6 and 3 connections load both mirrors equally for their
    // weight.
    EXPECT_EQ(Share(pool, 9), (std::vector<int>{6, 3}));
  }
  {
    // Measured speed counts: a mirror 3 times as fast gets 3 times the connections.
    MirrorPool pool({{"http://a/", 1}, {"http://b/", 1}});
    // Start and finish are paired so that no connection is left open and only the measured speeds,
    // 3000000 against 1000000 in the same time, shape the 6 to 2 split.
    pool.Started(0);
    pool.Finished(0, 3000000, 1.0, true);
    pool.Started(1);
    pool.Finished(1, 1000000, 1.0, true);
    EXPECT_EQ(Share(pool, 8), (std::vector<int>{6, 2}));
    // The argument is a mirror to leave out, and -1 leaves out none.
    EXPECT_EQ(pool.Fastest(-1), 0);
    EXPECT_EQ(pool.Fastest(0), 1);
  }
  {
    // A mirror to avoid is taken only when it is the only one left.
    MirrorPool pool({{"http://a/", 1}, {"http://b/", 1}});
    EXPECT_EQ(Share(pool, 3, 1), (std::vector<int>{0, 3}));
    // Mask 3 names both mirrors, so avoiding gives way rather than failing. Mirror 0 is taken
    // because mirror 1 still holds the three connections from the line above.
    EXPECT_EQ(Share(pool, 1, 3), (std::vector<int>{1, 0}));
  }
}

// Three faults in a row set a mirror aside. Verified restarts that run, so the third and fourth
// faults do not count with the first two, and the fifth is the one that returns true.
TEST(Mirrors, SetAsideAfterFaultsInARowUnlessAChunkVerifiesBetween) {
  MirrorPool pool({{"http://a/", 1}, {"http://b/", 1}});
  EXPECT_FALSE(pool.Fault(1, "one"));
  EXPECT_FALSE(pool.Fault(1, "two"));
  pool.Verified(1);
  EXPECT_FALSE(pool.Fault(1, "three"));
  EXPECT_FALSE(pool.Fault(1, "four"));
  EXPECT_TRUE(pool.usable(1));
  EXPECT_TRUE(pool.Fault(1, "five"));
  EXPECT_FALSE(pool.usable(1));
  EXPECT_FALSE(pool.Fault(1, "six"));  // said once
  EXPECT_EQ(pool.UsableCount(), 1u);
  // The total is kept apart from the run: Verified did not lower it, and faults after the mirror
  // is set aside still add to it.
  EXPECT_EQ(pool.faults(1), 6);
  EXPECT_EQ(Share(pool, 4), (std::vector<int>{4, 0}));
  // Mirror 0 now has four open connections, yet the result is 1: mirrors are counted, not
  // connections.
  EXPECT_EQ(pool.InUse(), 1u);
  // Three faults set the last mirror aside as well. Unlike a mirror to avoid, one set aside is not
  // taken even when nothing else is left.
  for (int i = 0; i < 3; ++i) pool.Fault(0, "x");
  EXPECT_EQ(pool.Choose(), -1);
}

}  // namespace
}  // namespace qbcli

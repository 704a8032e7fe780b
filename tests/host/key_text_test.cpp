// Key text: 40 hexadecimal digits, written lower case, read in either case, nothing
// else accepted.
#include <gtest/gtest.h>

#include "quorbel/host/key_text.h"
#include "support/test_support.h"

namespace {

using quorbel::host::KeyFromText;
using quorbel::host::KeyToText;

// Turns a key into text and back, then feeds the parser the same text in upper case and a set of
// malformed strings. The conversions check each other, while the comparison with Stem ties the
// text to an independent form.
TEST(KeyText, RoundTripAndWhatIsRefused) {
  const FileHash key = test_support::KeyFromSeed(3);
  const std::string text = KeyToText(key);
  EXPECT_EQ(text, test_support::Stem(key));  // the cache's own file-name form
  FileHash back{};
  ASSERT_TRUE(KeyFromText(text, &back));
  EXPECT_TRUE(quorbel::host::SameKey(back, key));
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(KeyFromText(upper, &back));
  EXPECT_TRUE(quorbel::host::SameKey(back, key));

  const FileHash untouched = test_support::KeyFromSeed(4);
  // One digit short, one too many, a non-hexadecimal letter, a trailing space at the right length,
  // and empty. A refusal must leave the output key as it was.
  for (const std::string& bad : {text.substr(1), text + "0", std::string(40, 'g'),
                                 text.substr(0, 39) + " ", std::string()}) {
    SCOPED_TRACE(bad);
    FileHash out = untouched;
    EXPECT_FALSE(KeyFromText(bad, &out));
    EXPECT_TRUE(quorbel::host::SameKey(out, untouched));
  }
}

}  // namespace

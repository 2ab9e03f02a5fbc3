/*
 * Checks ReplaceInvalidUtf8, IsValidUtf8 and Utf8SequenceLength against each other. A table of
 * cases fixes the repaired output byte for byte, and a text counts as valid exactly when repair
 * leaves it unchanged. A sweep over all 256 first bytes, each followed by eight tails, checks that
 * the length Utf8SequenceLength reports matches the simdjson-backed validator and the bytes that
 * repair keeps.
 */
#include "tosk/utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tosk {
namespace {

// "\uFFFD" written out, so the expectations read as bytes.
const std::string kR(kReplacementChar);

TEST(Utf8Test, InvalidBytesBecomeOneReplacementEach) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "plain text {\"a\":1}", "plain text {\"a\":1}"},
      {"two to four bytes", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"range ends", "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf",
       "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf"},
      {"four-byte range ends", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
       "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
      {"replacement char itself", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"Latin-1",
       "K\xfc"
       "che",
       "K" + kR + "che"},
      {"lone continuation byte", "a\x80z", "a" + kR + "z"},
      {"continuation bytes in a row", "\x80\xbf", kR + kR},
      {"2-byte cut at end", "ab\xc3", "ab" + kR},
      {"3-byte cut at end", "ab\xe2\x82", "ab" + kR + kR},
      {"4-byte cut at end", "ab\xf0\x9f\x98", "ab" + kR + kR + kR},
      {"2-byte cut in middle", "a\xc3z", "a" + kR + "z"},
      {"3-byte cut in middle", "a\xe2\x82z", "a" + kR + kR + "z"},
      {"4-byte cut in middle", "a\xf0\x9f\x98z", "a" + kR + kR + kR + "z"},
      {"cut before a valid sequence", "\xe2\xc3\xa9", kR + "\xc3\xa9"},
      {"overlong C0 80", "a\xc0\x80z", "a" + kR + kR + "z"},
      {"overlong C1 BF", "\xc1\xbf", kR + kR},
      {"overlong E0 80 80", "\xe0\x80\x80", kR + kR + kR},
      {"overlong F0 8F BF BF", "\xf0\x8f\xbf\xbf", kR + kR + kR + kR},
      {"surrogate ED A0 80", "\xed\xa0\x80", kR + kR + kR},
      {"surrogate ED BF BF", "\xed\xbf\xbf", kR + kR + kR},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kR + kR + kR + kR},
      {"F5", "\xf5\x80\x80\x80", kR + kR + kR + kR},
      {"F8..FF", "\xf8\xfc\xfe\xff", kR + kR + kR + kR},
      {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.want);
    // Any replaced byte changes the text, since one byte becomes three, so repair leaves a text
    // unchanged exactly when it is valid.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
    EXPECT_TRUE(IsValidUtf8(c.want));
  }
}

// The rule holds for every first byte, whatever follows it.
TEST(Utf8Test, SequenceLengthAgreesWithTheValidator) {
  // Each tail is three bytes, so every text has four bytes, enough for the longest sequence. Its
  // bytes lie on the edges of the second-byte ranges for E0, ED, F0 and F4, or are ASCII or C0,
  // which never continue a sequence. For example, E0 followed by 9F is below the bound A0, so the
  // length is 0.
  const char tails[][4] = {"\x80\x80\x80", "\x9f\xbf\xbf", "\xa0\x80\x80", "\xbf\xbf\xbf",
                           "\x8f\x80\x80", "\x90\x80\x80", "aaa",          "\xc0\xc0\xc0"};
  for (int first = 0; first < 256; ++first) {
    for (const char* tail : tails) {
      const std::string s = std::string(1, static_cast<char>(first)) + tail;
      const std::size_t n = Utf8SequenceLength(s, 0);
      SCOPED_TRACE(testing::Message() << "first byte " << first << " tail " << tail);
      if (n == 0) {
        // No prefix of the text is valid.
        for (std::size_t k = 1; k <= s.size(); ++k) {
          // No prefix is valid because the first byte alone cannot begin a sequence.
          EXPECT_FALSE(IsValidUtf8(s.substr(0, k)));
        }
        EXPECT_EQ(ReplaceInvalidUtf8(s).substr(0, kR.size()), kR);
      } else {
        // Exactly the first n bytes form a sequence.
        EXPECT_TRUE(IsValidUtf8(s.substr(0, n)));
        if (n > 1) {
          // One byte short must be invalid, so n is the whole sequence and not a shorter valid
          // prefix.
          EXPECT_FALSE(IsValidUtf8(s.substr(0, n - 1)));
        }
        EXPECT_EQ(ReplaceInvalidUtf8(s).substr(0, n), s.substr(0, n));
      }
    }
  }
}

}  // namespace
}  // namespace tosk

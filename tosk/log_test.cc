/*
 * Tests for the logging module: level names parse regardless of case, records below a capture's
 * level are dropped, and the text and JSON forms both carry a record's fields with the same
 * minimal escaping.
 */
#include "tosk/log.h"

#include <gtest/gtest.h>

namespace tosk::log {
namespace {

// Each case pairs an input with the level it must parse to; nullopt marks input that must be
// refused, the empty string among them. Both "warn" and "WARNING" give kWarn, while the name
// printed back for kWarn is "warning".
TEST(LogTest, ParseLevelIgnoresCaseAndRefusesUnknown) {
  struct Case {
    const char* in;
    std::optional<Level> want;
  } cases[] = {{"panic", Level::kPanic}, {"FATAL", Level::kFatal},  {"Error", Level::kError},
               {"warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"info", Level::kInfo},
               {"debug", Level::kDebug}, {"TrAcE", Level::kTrace},  {"", std::nullopt},
               {"verbose", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
  EXPECT_EQ(LevelName(Level::kWarn), "warning");
}

TEST(LogTest, RecordsBelowLevelAreDiscarded) {
  // The capture keeps records at Info and above, so the Debug call leaves nothing. Field values
  // are stored as text, which is why the integer 3 reads back as "3".
  ScopedCapture cap(Level::kInfo);
  Debug("hidden");
  Info("shown", {F("topic", "a/b"), F("n", 3)});
  auto recs = cap.Captured().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "shown");
  ASSERT_EQ(recs[0].fields.size(), 2u);
  EXPECT_EQ(recs[0].fields[1].value, "3");
}

TEST(LogTest, FormsCarryFields) {
  // A zero time point keeps the output independent of the clock. The text form must show the tag
  // ERRO, the message, then the error field quoted because its value holds a space. The JSON form
  // must hold error, level and msg next to each other in that order.
  Record r{std::chrono::system_clock::time_point{},
           Level::kError,
           "failed",
           {Err(::tosk::Error("x y"))}};
  std::string text = FormatText(r, false);
  EXPECT_NE(text.find("ERRO failed error=\"x y\""), std::string::npos) << text;
  std::string json = FormatJson(r);
  EXPECT_NE(json.find("\"error\":\"x y\",\"level\":\"error\",\"msg\":\"failed\""),
            std::string::npos)
      << json;
}

// Values are quoted with the minimal JSON escaping in both forms: controls,
// quotes and backslashes are escaped, every other byte is kept.
TEST(LogTest, FormsKeepBytesTheyNeedNotEscape) {
  struct Case {
    std::string value, text, json;
  };
  const Case cases[] = {
      {"a<b>&c", "v=a<b>&c", R"("v":"a<b>&c")"},
      {"x\xffy\xe2\x80\xa8", "v=x\xffy\xe2\x80\xa8", "\"v\":\"x\xffy\xe2\x80\xa8\""},
      {"say \"hi\"\n", R"(v="say \"hi\"\n")", R"("v":"say \"hi\"\n")"},
      {std::string("\x01\\", 2), R"(v="\u0001\\")", R"("v":"\u0001\\")"},
      {"", R"(v="")", R"("v":"")"},
  };
  for (const Case& c : cases) {
    // The text form must end in the field and the JSON form must start with it, so only the
    // value's own encoding differs between cases.
    const Record r{std::chrono::system_clock::time_point{}, Level::kInfo, "m", {F("v", c.value)}};
    EXPECT_TRUE(FormatText(r, false).ends_with(" m " + c.text)) << FormatText(r, false);
    EXPECT_TRUE(FormatJson(r).starts_with("{" + c.json + ",")) << FormatJson(r);
  }
}

}  // namespace
}  // namespace tosk::log

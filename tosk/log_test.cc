#include "tosk/log.h"

#include <gtest/gtest.h>

namespace tosk::log {
namespace {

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
  ScopedCapture cap(Level::kInfo);
  Debug("hidden");
  Info("shown", {F("topic", "a/b"), F("n", 3)});
  auto recs = cap.sink().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "shown");
  ASSERT_EQ(recs[0].fields.size(), 2u);
  EXPECT_EQ(recs[0].fields[1].value, "3");
}

TEST(LogTest, FormsCarryFields) {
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

}  // namespace
}  // namespace tosk::log

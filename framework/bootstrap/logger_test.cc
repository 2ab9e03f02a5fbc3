/*
 * Covers the logger set-up: parsing of level names, the exact "json" switch between forms, the
 * local-time timestamp layouts of both forms, and InitializeLogger writing to a file or to
 * standard error. InitializeLogger changes the process-wide level and sink, so the
 * InitializeLoggerTest fixture saves both in SetUp, puts them back in TearDown, and gives each
 * test a fresh temporary directory. The timestamp test pins TZ so that the expected wall-clock
 * text is the same on every machine.
 */
#include "framework/bootstrap/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/bootstrap/log_form.h"

namespace framework::bootstrap {
namespace {

namespace log = tosk::log;
using log::Level;

TEST(LoggerTest, LevelNames) {
  struct Case {
    const char* name;
    Level level;
  };
  // Matching ignores letter case only: a leading space, an extra letter or a longer word such as
  // "information" falls back to kDebug, as does the empty name.
  const Case cases[] = {
      {"panic", Level::kPanic},       {"FATAL", Level::kFatal},    {"Error", Level::kError},
      {"warn", Level::kWarn},         {"WARNING", Level::kWarn},   {"info", Level::kInfo},
      {"Debug", Level::kDebug},       {"trace", Level::kTrace},    {"", Level::kDebug},
      {"infoo", Level::kDebug},       {"warnings", Level::kDebug}, {" info", Level::kDebug},
      {"information", Level::kDebug},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLogLevel(c.name), c.level) << '"' << c.name << '"';
  }
}

TEST(LoggerTest, OnlyExactLowerCaseJsonSelectsJson) {
  EXPECT_EQ(ParseLogForm("json"), LogForm::kJson);
  for (const char* name : {"JSON", "Json", "", "text", "json ", " json", "jsonl"}) {
    EXPECT_EQ(ParseLogForm(name), LogForm::kText) << '"' << name << '"';
  }
}

// Pins the local time zone to UTC+2 (no daylight saving) for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into old_ before setenv, which may overwrite the string getenv
    // returned; tzset makes the C library read TZ again.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LoggerTest, TimestampLayoutsInLocalTime) {
  ScopedTimeZone tz("XYZ-2");  // POSIX sign: two hours east of UTC
  using namespace std::chrono;
  // 10:34:56 UTC, which reads 12:34:56 at UTC+2.
  const sys_time<nanoseconds> base = sys_days{2024y / May / 1} + 10h + 34min + 56s;
  struct Case {
    nanoseconds frac;
    std::string time;  // without the separator between date and time
  };
  // The fraction shows milliseconds with trailing zeros dropped: 780 ms gives .78, 10 ms gives
  // .01, 500 ms gives .5, and 0 ms gives no dot at all. 999999 ns, just under a millisecond, is
  // cut to nothing rather than rounded up.
  const Case cases[] = {
      {780ms, "12:34:56.78"},  {0ms, "12:34:56"},     {5ms, "12:34:56.005"},  {500ms, "12:34:56.5"},
      {999ms, "12:34:56.999"}, {100ms, "12:34:56.1"}, {999999ns, "12:34:56"}, {10ms, "12:34:56.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    // The nanosecond offset is converted to the system clock's own duration, the type the record's
    // time uses.
    log::Record r{time_point_cast<system_clock::duration>(base + c.frac),
                  Level::kWarn,
                  "msg",
                  {log::F("topic", "pt:j1/mt:evt")}};
    const std::string text = FormatLogLine(r, LogForm::kText);
    EXPECT_TRUE(text.starts_with("2024-05-01T" + c.time + " ")) << text;
    EXPECT_NE(text.find("\x1b["), std::string::npos) << "colour codes are forced on";
    EXPECT_TRUE(text.ends_with("\n"));
    // The only newline is the final one, so one record makes exactly one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);

    // The JSON form puts a space, not 'T', between date and time, and carries no escape bytes.
    const std::string json = FormatLogLine(r, LogForm::kJson);
    EXPECT_TRUE(json.starts_with("{")) << json;
    EXPECT_TRUE(json.ends_with("}\n")) << json;
    EXPECT_NE(json.find("\"time\":\"2024-05-01 " + c.time + "\""), std::string::npos) << json;
    EXPECT_EQ(json.find("\x1b"), std::string::npos);
  }
}

std::vector<std::string> ReadLogLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Restores the process-wide logger after each test.
class InitializeLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_level_ = log::GetLevel();
    // SetSink returns the sink it replaces; TearDown puts that sink back.
    prev_sink_ = log::SetSink(nullptr);
    dir_ = std::filesystem::temp_directory_path() /
           ("vardel_logger_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    log::SetSink(prev_sink_);
    log::SetLevel(prev_level_);
    std::filesystem::remove_all(dir_);
  }

  Level prev_level_ = Level::kInfo;
  std::shared_ptr<log::Sink> prev_sink_;
  std::filesystem::path dir_;
};

// True when `s` is a whole timestamp "YYYY-MM-DD<sep>hh:mm:ss[.f]", the
// fraction of one to three digits without trailing zeros.
bool IsTimestamp(std::string_view s, char sep) {
  // 'd' stands for any digit and '?' for `sep`; every other character must match as written.
  const std::string_view layout = "dddd-dd-dd?dd:dd:dd";
  if (s.size() < layout.size()) return false;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char want = layout[i] == '?' ? sep : layout[i];
    if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  std::string_view frac = s.substr(layout.size());
  if (frac.empty()) return true;
  // After the seconds comes nothing, or a dot with one to three digits whose last is not zero:
  // ".78" passes, while ".780", "." and ".1234" fail.
  if (frac[0] != '.' || frac.size() < 2 || frac.size() > 4 || frac.back() == '0') return false;
  for (char c : frac.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The "time" member of a JSON line is a timestamp with a space.
bool HasJsonTime(const std::string& line) {
  const std::string key = "\"time\":\"";
  auto pos = line.find(key);
  if (pos == std::string::npos) return false;
  pos += key.size();
  auto end = line.find('"', pos);
  // The value runs from just after the key to the next quote.
  return end != std::string::npos && IsTimestamp(line.substr(pos, end - pos), ' ');
}

// A text line starts with a timestamp with a 'T'.
bool HasTextTime(const std::string& line) {
  auto end = line.find(' ');
  return end != std::string::npos && IsTimestamp(line.substr(0, end), 'T');
}

TEST_F(InitializeLoggerTest, JsonFormToFile) {
  const auto path = dir_ / "vardel.log";
  InitializeLogger(path.string(), "info", "json");
  EXPECT_EQ(log::GetLevel(), Level::kInfo);
  // The debug record is below the info level and is dropped, so exactly one line is expected; the
  // file is read at once, which relies on each record being written before the log call returns.
  log::Info("connected", {log::F("topic", "pt:j1/mt:cmd")});
  log::Debug("below the level");
  const auto lines = ReadLogLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("topic":"pt:j1/mt:cmd")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("level":"info")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("msg":"connected")"), std::string::npos) << lines[0];
  EXPECT_TRUE(HasJsonTime(lines[0])) << lines[0];
}

TEST_F(InitializeLoggerTest, CapitalJsonGivesColouredTextEvenInAFile) {
  const auto path = dir_ / "vardel.log";
  // "WARNING" matches kWarn whatever its case, but "JSON" is not the exact lower-case word, so the
  // file gets the text form with colour codes.
  InitializeLogger(path.string(), "WARNING", "JSON");
  EXPECT_EQ(log::GetLevel(), Level::kWarn);
  log::Warn("adapter busy", {log::F("service", "zw")});
  log::Info("below the level");
  const auto lines = ReadLogLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(HasTextTime(lines[0])) << lines[0];
  EXPECT_NE(lines[0].find("\x1b["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("adapter busy"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('{'), std::string::npos) << lines[0];
}

TEST_F(InitializeLoggerTest, UnknownLevelLogsDebug) {
  const auto path = dir_ / "vardel.log";
  // "verbose" is unknown and gives kDebug, so the trace record is dropped; the empty form name
  // gives text.
  InitializeLogger(path.string(), "verbose", "");
  EXPECT_EQ(log::GetLevel(), Level::kDebug);
  log::Debug("debug line");
  log::Trace("trace line");
  const auto lines = ReadLogLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("debug line"), std::string::npos);
}

TEST_F(InitializeLoggerTest, EmptyPathLogsToStandardError) {
  ::testing::internal::CaptureStderr();
  InitializeLogger("", "info", "text");
  log::Info("on stderr");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(HasTextTime(err)) << err;
  EXPECT_NE(err.find("on stderr"), std::string::npos) << err;
  EXPECT_NE(err.find("\x1b["), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(InitializeLoggerTest, UnopenableFileKeepsStandardErrorAndSaysWhy) {
  // A regular file named plain makes any path beneath it impossible to open, since its parent is
  // not a directory.
  std::ofstream(dir_ / "plain").put('x');
  const auto path = dir_ / "plain" / "vardel.log";  // under a regular file
  ::testing::internal::CaptureStderr();
  InitializeLogger(path.string(), "info", "json");
  log::Info("still logged");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The failure report is a JSON line because the fallback sink uses the chosen form; records
  // logged afterwards still reach standard error.
  EXPECT_NE(err.find(R"("msg":"failed to open the log file")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("log_file":")" + path.string() + "\""), std::string::npos) << err;
  EXPECT_NE(err.find(R"("msg":"still logged")"), std::string::npos) << err;
}

}  // namespace
}  // namespace framework::bootstrap

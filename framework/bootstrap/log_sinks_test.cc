/*
 * Checks RotatingFileSink against real files: rotation by size that keeps two numbered older
 * files, appending on reopen with the parent directory created, and refusal of a directory or an
 * empty path. Each test gets a fresh directory named after the process id and the test, made in
 * SetUp and removed in TearDown. Each record carries its number in the message, so the order
 * across the rotated files can be read back from the JSON lines.
 */
#include "framework/bootstrap/log_sinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace framework::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace log = tosk::log;

// A missing file gives an empty vector: the stream fails to open and the first getline ends the
// loop.
std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

log::Record Numbered(int n) {
  return log::Record{std::chrono::system_clock::now(),
                     log::Level::kInfo,
                     "record " + std::to_string(n),
                     {log::F("n", n)}};
}

// The number of the record a JSON line holds.
int NumberOf(const std::string& line) {
  auto pos = line.find("\"msg\":\"record ");
  if (pos == std::string::npos) return -1;
  // 14 is the length of the searched text, so stoi starts at the digits and stops at the closing
  // quote: for "msg":"record 12" it gives 12. A line without that text gives -1, which breaks the
  // consecutive check below.
  return std::stoi(line.substr(pos + 14));
}

class RotatingFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and tests apart; remove_all clears leftovers
    // of an earlier run before the directory is made.
    dir_ = fs::temp_directory_path() /
           ("vardel_sink_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RotatingFileSinkTest, RotatesBySizeAndKeepsTwoFiles) {
  const fs::path path = dir_ / "vardel.log";
  // 400 bytes hold only a few records, so 60 records force many rotations. With two older files
  // kept, the earliest records are gone, so the checks look at the last number and at gaps, not at
  // the first number.
  constexpr std::size_t kMax = 400;
  auto sink = RotatingFileSink::Open(path.string(), LogForm::kJson, kMax, 2);
  ASSERT_TRUE(sink.has_value()) << sink.error().What();
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) (*sink)->Write(Numbered(i));

  const fs::path first = dir_ / "vardel.1.log";
  const fs::path second = dir_ / "vardel.2.log";
  ASSERT_TRUE(fs::exists(first));
  ASSERT_TRUE(fs::exists(second));
  EXPECT_FALSE(fs::exists(dir_ / "vardel.3.log"));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // The current file is checked too, so no write may push any file past kMax.
    EXPECT_LE(fs::file_size(entry.path()), kMax) << entry.path();
  }
  // Newest records in the current file, the ones before them in .1, then .2;
  // complete lines only, none lost between the kept files.
  std::vector<int> numbers;
  for (const fs::path& p : {second, first, path}) {
    for (const std::string& line : ReadLines(p)) numbers.push_back(NumberOf(line));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kRecords - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

TEST_F(RotatingFileSinkTest, AppendsToAnExistingFileAndCreatesItsDirectory) {
  const fs::path path = dir_ / "sub" / "vardel.log";
  {
    auto sink = RotatingFileSink::Open(path.string(), LogForm::kText);
    ASSERT_TRUE(sink.has_value()) << sink.error().What();
    (*sink)->Write(Numbered(1));
    // Each record is in the file when Write returns.
    EXPECT_EQ(ReadLines(path).size(), 1u);
  }
  auto sink = RotatingFileSink::Open(path.string(), LogForm::kText);
  ASSERT_TRUE(sink.has_value()) << sink.error().What();
  (*sink)->Write(Numbered(2));
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("record 1"), std::string::npos);
  EXPECT_NE(lines[1].find("record 2"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "vardel.1.log"));
}

TEST_F(RotatingFileSinkTest, OpenFailsOnADirectoryOrEmptyPath) {
  auto on_dir = RotatingFileSink::Open(dir_.string(), LogForm::kText);
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_TRUE(on_dir.error().What().starts_with("log file: ")) << on_dir.error().What();
  EXPECT_FALSE(RotatingFileSink::Open("", LogForm::kText).has_value());
}

}  // namespace
}  // namespace framework::bootstrap

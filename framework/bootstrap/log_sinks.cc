/*
 * Implements the two sinks over FormatLogLine. The standard-error sink writes each line directly.
 * The file sink hands the formatted line to an spdlog rotating file sink whose pattern is only the
 * message. Open checks its arguments and turns spdlog exceptions into tosk errors. Write falls
 * back to standard error while the file fails, and failing_ keeps the explanatory note to once per
 * run of failures.
 */
#include "framework/bootstrap/log_sinks.h"

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cstdio>
#include <exception>

namespace framework::bootstrap {
namespace {

void WriteStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

void StderrFormSink::Write(const tosk::log::Record& record) {
  WriteStderr(FormatLogLine(record, form_));
}

void StderrFormSink::Flush() { std::fflush(stderr); }

tosk::Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::Open(const std::string& path,
                                                                       LogForm form,
                                                                       std::size_t max_size,
                                                                       std::size_t max_files) {
  if (path.empty()) return tosk::Fail("log file: empty path");
  if (max_size == 0) return tosk::Fail("log file: maximum size must be above zero");
  try {
    // rotate_on_open false appends to an existing file instead of rotating it at start-up.
    auto file = std::make_unique<FileSink>(path, max_size, max_files, /*rotate_on_open=*/false);
    // Lines arrive formatted, each with its line break: write them as they are.
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::local, std::string()));
    // Built with new because the constructor is private.
    return std::shared_ptr<RotatingFileSink>(new RotatingFileSink(std::move(file), form));
  } catch (const std::exception& e) {
    return tosk::Fail(tosk::Error::Format("log file: {}", e.what()));
  }
}

RotatingFileSink::RotatingFileSink(std::unique_ptr<FileSink> file, LogForm form)
    : file_(std::move(file)), form_(form) {}

RotatingFileSink::~RotatingFileSink() = default;

void RotatingFileSink::Write(const tosk::log::Record& record) {
  std::string line = FormatLogLine(record, form_);
  try {
    // With the "%v" pattern only the payload is written, so the empty logger name and the info
    // level never appear.
    spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    file_->log(msg);
    file_->flush();
    // A successful write clears failing_, so the next failure prints the note again.
    failing_ = false;
  } catch (const std::exception& e) {
    if (!failing_) {
      WriteStderr(fmt::format("log file: cannot write, logging to standard error: {}\n", e.what()));
    }
    failing_ = true;
    WriteStderr(line);
  }
}

void RotatingFileSink::Flush() {
  try {
    file_->flush();
  } catch (const std::exception&) {
    // Reported by the next Write that fails.
  }
}

}  // namespace framework::bootstrap

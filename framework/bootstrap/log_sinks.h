// Log outputs of the service: standard error, or a size-rotated file.
//
// Both write every record as one line in the form chosen at construction
// (log_form.h) and are installed with tosk::log::SetSink.
//
// Thread safety: the logger calls Write and Flush one record at a time under
// its own lock; the sinks need no more.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "framework/bootstrap/log_form.h"
#include "tosk/error.h"
#include "tosk/log.h"

namespace spdlog::sinks {
template <typename Mutex>
class rotating_file_sink;
}  // namespace spdlog::sinks

namespace framework::bootstrap {

// A log file is rotated when a line would make it exceed this size.
inline constexpr std::size_t kLogFileMaxSize = 5 * 1024 * 1024;
// Rotated files kept besides the current one; older ones are removed.
inline constexpr std::size_t kLogFileMaxFiles = 2;

// Writes each record to standard error.
class StderrFormSink : public tosk::log::Sink {
 public:
  explicit StderrFormSink(LogForm form) : form_(form) {}
  void Write(const tosk::log::Record& record) override;
  void Flush() override;

 private:
  const LogForm form_;
};

// Writes each record to a file that is rotated by size: when a line would
// make the file exceed `max_size` bytes, the file becomes <name>.1<ext>, the
// older <name>.1<ext> becomes <name>.2<ext> and so on; at most `max_files`
// rotated files remain. Rotated files are never removed by age and never
// compressed. Every line reaches the file before Write returns.
//
// A line that cannot be written (disk full, rotation failed) goes to
// standard error instead, after a note saying why; the logger goes on.
class RotatingFileSink : public tosk::log::Sink {
 public:
  // Opens (creating it, and its directory, when missing) the file at `path`
  // for appending. Error: the file cannot be opened, with the reason.
  static tosk::Result<std::shared_ptr<RotatingFileSink>> Open(
      const std::string& path, LogForm form, std::size_t max_size = kLogFileMaxSize,
      std::size_t max_files = kLogFileMaxFiles);

  ~RotatingFileSink() override;
  void Write(const tosk::log::Record& record) override;
  void Flush() override;

 private:
  using FileSink = spdlog::sinks::rotating_file_sink<std::mutex>;
  RotatingFileSink(std::unique_ptr<FileSink> file, LogForm form);

  std::unique_ptr<FileSink> file_;
  const LogForm form_;
  bool failing_ = false;
};

}  // namespace framework::bootstrap

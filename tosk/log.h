// The process-wide structured logger.
//
// A log record is a level, a message and named fields (text values). Every
// component logs through the free functions below; the error of a failure
// goes under the field "error". Records below the current level are
// discarded before they are formatted.
//
// Output goes to one Sink. The default sink writes the text form to standard
// error. Sinks are swapped with SetSink (tests capture records with
// CaptureSink; the service installs file/JSON sinks at start-up).
//
// Thread safety: every function may be called from any thread. Sink::Write is
// called under the logger's lock, one record at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tosk/error.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace tosk::log {

// From most to least severe.
enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  Fields fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& record) = 0;
  virtual void Flush() {}
};

// Canonical lower-case name: "panic", "fatal", "error", "warning", "info",
// "debug", "trace".
std::string_view LevelName(Level level);

// Matches without regard to letter case "panic", "fatal", "error", "warn",
// "warning", "info", "debug", "trace". Anything else gives nothing.
std::optional<Level> ParseLevel(std::string_view name);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Replaces the sink; returns the previous one. A null sink restores the
// default (text form on standard error).
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

void Log(Level level, std::string_view message, Fields fields = {});
inline void Panic(std::string_view m, Fields f = {}) { Log(Level::kPanic, m, std::move(f)); }
inline void Fatal(std::string_view m, Fields f = {}) { Log(Level::kFatal, m, std::move(f)); }
inline void Error(std::string_view m, Fields f = {}) { Log(Level::kError, m, std::move(f)); }
inline void Warn(std::string_view m, Fields f = {}) { Log(Level::kWarn, m, std::move(f)); }
inline void Info(std::string_view m, Fields f = {}) { Log(Level::kInfo, m, std::move(f)); }
inline void Debug(std::string_view m, Fields f = {}) { Log(Level::kDebug, m, std::move(f)); }
inline void Trace(std::string_view m, Fields f = {}) { Log(Level::kTrace, m, std::move(f)); }

// Field helpers.
inline Field F(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
inline Field F(std::string key, std::string_view value) {
  return {std::move(key), std::string(value)};
}
inline Field F(std::string key, const char* value) { return {std::move(key), std::string(value)}; }
template <typename N, typename = std::enable_if_t<std::is_arithmetic_v<N>>>
Field F(std::string key, N value) {
  if constexpr (std::is_same_v<N, bool>)
    return {std::move(key), value ? "true" : "false"};
  else
    return {std::move(key), fmt::format("{}", value)};
}
inline Field Err(const ::tosk::Error& e) { return {"error", e.What()}; }

// The text form of a record: "<time> LEVEL message key=value ...", values
// quoted when they hold spaces, quotes or control characters. `color` adds
// terminal colour codes around the level.
std::string FormatText(const Record& r, bool color);
// The JSON form: one object per line with "level", "msg", "time" and the fields.
std::string FormatJson(const Record& r);
// Local time without zone: 2024-05-01T12:34:56.78 (sep 'T') or with a space.
std::string FormatTimestamp(std::chrono::system_clock::time_point t, char sep);

// Writes the text form to standard error.
class StderrSink : public Sink {
 public:
  void Write(const Record& r) override;
};

// Keeps every record; for tests.
class CaptureSink : public Sink {
 public:
  void Write(const Record& r) override;
  std::vector<Record> Records() const;
  // True when some record has this exact message (and level, when given).
  bool Has(std::string_view message, std::optional<Level> level = std::nullopt) const;
  // Number of records whose message starts with `prefix`.
  std::size_t CountPrefix(std::string_view prefix) const;
  void Clear();

 private:
  mutable Mutex mu_;
  std::vector<Record> records_ VARDEL_GUARDED_BY(mu_);
};

// Installs a CaptureSink (and a level) for the life of the object, then
// restores the previous sink and level. For tests.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::kTrace);
  ~ScopedCapture();
  CaptureSink& Captured() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> prev_;
  Level prev_level_;
};

}  // namespace tosk::log

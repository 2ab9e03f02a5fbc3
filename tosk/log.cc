/*
 * Holds the logger's process-wide state, a guarded sink and an atomic level, and builds the text
 * and JSON forms of a record. Log checks the level without taking any lock, then builds a Record
 * and hands it to the current sink under the mutex. SetSink and ScopedCapture swap the sink under
 * the same mutex, so a record never reaches a sink that has already been replaced. Values are
 * quoted with the minimal JSON escaping.
 */
#include "tosk/log.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "tosk/json_writer.h"

namespace tosk::log {
namespace {

struct State {
  Mutex mu;  // held while the sink writes
  std::shared_ptr<Sink> sink VARDEL_GUARDED_BY(mu) = std::make_shared<StderrSink>();
  // Read and written without the mutex, so level checks never wait on a sink that is writing.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
};

State& G() {
  static State* s = new State();  // never destroyed: threads may log at exit
  return *s;
}

// Empty values, any byte at or below space, quote, '=' and 0x7f force quoting. Bytes of 0x80 and
// above do not, so non-ASCII text stays bare.
bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

// Log values are quoted with the minimal JSON escaping, which keeps every
// byte it need not escape (invalid UTF-8 included) as the caller gave it.
void AppendLogString(std::string& out, std::string_view s) {
  AppendJsonString(out, s, JsonEscaping::kMinimal);
}

std::string_view ShortName(Level l) {
  switch (l) {
    case Level::kPanic:
      return "PANI";
    case Level::kFatal:
      return "FATA";
    case Level::kError:
      return "ERRO";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBU";
    case Level::kTrace:
      return "TRAC";
  }
  return "UNKN";
}

// Error and above share one colour code, warn and info each have their own, and debug and trace
// fall to the default.
int Color(Level l) {
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarn:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string s(name);
  // Lower-cases a copy, so "WARNING" and "Warn" both map to kWarn.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "panic") return Level::kPanic;
  if (s == "fatal") return Level::kFatal;
  if (s == "error") return Level::kError;
  if (s == "warn" || s == "warning") return Level::kWarn;
  if (s == "info") return Level::kInfo;
  if (s == "debug") return Level::kDebug;
  if (s == "trace") return Level::kTrace;
  return std::nullopt;
}

void SetLevel(Level level) { G().level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(G().level.load()); }
// Lower numbers are more severe, so with the level at kInfo (4), kWarn (3) passes and kDebug (5)
// is dropped.
bool Enabled(Level level) { return static_cast<int>(level) <= G().level.load(); }

// A null argument is swapped for a fresh stderr sink, so g.sink is never null. The swap leaves the
// old sink in `sink`, which is returned.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  State& g = G();
  MutexLock lk(g.mu);
  std::swap(g.sink, sink);
  return sink;
}

void Log(Level level, std::string_view message, Fields fields) {
  // Checked before the Record is built, so a disabled record costs no copy of the message or the
  // fields.
  if (!Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(message), std::move(fields)};
  State& g = G();
  MutexLock lk(g.mu);
  g.sink->Write(r);
  // Only panic and fatal force a flush, while still under the lock.
  if (level <= Level::kFatal) g.sink->Flush();
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t, char sep) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero. For -1250 ms, secs is -1 and frac is -250, which is corrected
  // to -2 s plus 750 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Trailing zeros are dropped: 120 ms gives ".12", 500 ms gives ".5", and a whole second gives no
  // fraction at all.
  if (frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

std::string FormatText(const Record& r, bool color) {
  std::string out = FormatTimestamp(r.time, 'T');
  out.push_back(' ');
  if (color)
    out += fmt::format("\x1b[{}m{}\x1b[0m", Color(r.level), ShortName(r.level));
  else
    out += ShortName(r.level);
  out.push_back(' ');
  out += r.message;
  for (const Field& f : r.fields) {
    out.push_back(' ');
    // The key gets the level's colour, and '=' is written after the reset code.
    if (color)
      out += fmt::format("\x1b[{}m{}\x1b[0m=", Color(r.level), f.key);
    else
      out += f.key + "=";
    if (NeedsQuote(f.value))
      AppendLogString(out, f.value);
    else
      out += f.value;
  }
  return out;
}

std::string FormatJson(const Record& r) {
  std::string out = "{";
  bool first = true;
  auto member = [&](std::string_view k, std::string_view v) {
    if (!first) out.push_back(',');
    first = false;
    AppendLogString(out, k);
    out.push_back(':');
    AppendLogString(out, v);
  };
  for (const Field& f : r.fields) {
    // Fields named level, msg or time are skipped, so the record's own values are the only ones
    // under those keys. They are written last, after the remaining fields in their given order.
    if (f.key == "level" || f.key == "msg" || f.key == "time") continue;
    member(f.key, f.value);
  }
  member("level", LevelName(r.level));
  member("msg", r.message);
  member("time", FormatTimestamp(r.time, ' '));
  out.push_back('}');
  return out;
}

void StderrSink::Write(const Record& r) {
  std::string line = FormatText(r, false);
  line.push_back('\n');
  // The newline is appended before the write, so each record goes to stderr in a single fwrite
  // call.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::Write(const Record& r) {
  MutexLock lk(mu_);
  records_.push_back(r);
}

// Returns the vector by value, so callers get a snapshot taken under the lock.
std::vector<Record> CaptureSink::Records() const {
  MutexLock lk(mu_);
  return records_;
}

bool CaptureSink::Has(std::string_view message, std::optional<Level> level) const {
  MutexLock lk(mu_);
  for (const Record& r : records_) {
    // An empty `level` matches a record of any level.
    if (r.message == message && (!level || r.level == *level)) return true;
  }
  return false;
}

std::size_t CaptureSink::CountPrefix(std::string_view prefix) const {
  MutexLock lk(mu_);
  std::size_t n = 0;
  for (const Record& r : records_) {
    if (r.message.starts_with(prefix)) ++n;
  }
  return n;
}

void CaptureSink::Clear() {
  MutexLock lk(mu_);
  records_.clear();
}

ScopedCapture::ScopedCapture(Level level)
    : sink_(std::make_shared<CaptureSink>()), prev_level_(GetLevel()) {
  prev_ = SetSink(sink_);
  SetLevel(level);
}

ScopedCapture::~ScopedCapture() {
  // Restores the sink first, then the level.
  SetSink(prev_);
  SetLevel(prev_level_);
}

}  // namespace tosk::log

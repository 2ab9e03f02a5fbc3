// The health history of one thing: its last known connection status and
// when it began, when a report last named it, its last 16 transitions, and
// how long it was UP over the last 24 hours and 7 days.
//
// All of it fits a fixed, small record (about 430 bytes on a 64-bit build,
// less on the hub's 32-bit one) whatever happens: texts are kept as one-byte
// ids of a bounded TextTable, the transitions in a ring, and the time in
// buckets:
// - 24 hourly buckets (UTC hours) hold the seconds the status was known,
//   the seconds it was UP ("UP" exactly; a sleeping node reports as UP with
//   "sleep" among its operationability) and the number of changes;
// - 7 daily buckets (UTC days) hold the known and UP time of the hours of
//   that day that have ended, in units of 2 seconds.
// The 24-hour share covers the current hour and the 23 before it; the
// 7-day share the current UTC day and the 6 before it. Time while the
// service does not run, and while no status is known, counts as neither
// UP nor down.
//
// Times are milliseconds since the Unix epoch (UTC) of the service's own
// clock, never a peer's: a report's own time stamp could be anything.
//
// Thread safety: none; the book (book.h) guards its records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::health {

// Milliseconds since the Unix epoch, UTC; 0 for "never".
using Millis = int64_t;

inline constexpr size_t kTransitionsKept = 16;
inline constexpr size_t kHoursKept = 24;
inline constexpr size_t kDaysKept = 7;
// A thing that changed this often within kFlappingWindow flaps.
inline constexpr int kFlappingChanges = 6;
inline constexpr Millis kFlappingWindow = 3'600'000;

// What caused a transition.
enum class Cause : uint8_t { kNone = 0, kNodeReport, kAllNodesReport, kDeviceRemoved };

// "node_report", "all_nodes_report", "device_removed"; "" for kNone.
std::string_view CauseText(Cause cause);
// The cause of one of those texts; none for any other.
std::optional<Cause> CauseFromText(std::string_view text);

// A bounded table of the texts the histories hold (statuses, adapter names),
// each once. Id 0 is "", id 1 "UP". Once 254 texts are held, every further
// text gets kOverflowId, which reads as "?": an adapter that invents a new
// status for every report cannot grow the memory.
class TextTable {
 public:
  using Id = uint8_t;
  static constexpr Id kEmptyId = 0;
  static constexpr Id kUpId = 1;
  static constexpr Id kOverflowId = 255;

  TextTable();

  // The id of `text`, added when new (kOverflowId when the table is full).
  Id Intern(std::string_view text);
  // The text of `id` ("?" for kOverflowId and ids not handed out).
  const std::string& Text(Id id) const;

 private:
  std::vector<std::string> texts_;
};

// One change of a thing's status.
struct Transition {
  Millis at = 0;
  TextTable::Id from = TextTable::kEmptyId;
  TextTable::Id to = TextTable::kEmptyId;
  Cause cause = Cause::kNone;

  bool operator==(const Transition&) const = default;
};

class ThingHistory {
 public:
  ThingHistory() = default;

  // ---- What happened ----

  // A report named the thing at `now`.
  void Seen(Millis now) { last_seen_ = now; }

  // The thing's status is `status` from `now` on, for `cause`. When it
  // differs from the current one this is a transition: the time so far is
  // accounted to the old status, the transition is kept (the oldest of 16
  // goes), counted in the current hour, and `since` becomes `now`. Returns
  // whether it was a transition.
  bool SetStatus(TextTable::Id status, Millis now, Cause cause);

  // Adds the time from the last accounting up to `now` to the buckets of
  // the current status. Time that goes backwards accounts nothing and
  // restarts the accounting at `now`.
  void Account(Millis now);

  // Accounting starts over at `now` (after a restart: the time the service
  // did not run is not counted).
  void RestartAccounting(Millis now) { accounted_s_ = now / 1000; }

  // ---- What it says (call Account(now) first for current figures) ----

  TextTable::Id Status() const { return status_; }
  Millis Since() const { return since_; }
  Millis LastSeen() const { return last_seen_; }

  // Share of known time UP in the buckets; none when no time is known.
  std::optional<double> UpShare24h() const;
  std::optional<double> UpShare7d() const;
  // Changes counted in the hourly buckets (each saturates at 255).
  int Changes24h() const;
  // kFlappingChanges or more transitions in the kFlappingWindow before
  // `now`.
  bool Flapping(Millis now) const;
  // The kept transitions, oldest first.
  std::vector<Transition> Transitions() const;

  // ---- Kept by the book ----
  std::string thing_address;                    // as last known
  TextTable::Id adapter = TextTable::kEmptyId;  // the adapter's resource name
  Millis removed_at = 0;                        // left the device list; 0 while in it
  Millis last_reported = 0;                     // the last change event naming it while it flapped

  // ---- The raw record, for the file (history_file.h) ----
  struct Buckets {
    int32_t hour = 0;  // UTC hour number (since the epoch) of the newest hourly bucket
    std::array<uint16_t, kHoursKept> hour_known_s{};
    std::array<uint16_t, kHoursKept> hour_up_s{};
    std::array<uint8_t, kHoursKept> hour_changes{};
    int32_t day = 0;  // UTC day number of the newest daily bucket
    std::array<uint16_t, kDaysKept> day_known_2s{};
    std::array<uint16_t, kDaysKept> day_up_2s{};
  };
  const Buckets& RawBuckets() const { return buckets_; }
  int64_t AccountedSeconds() const { return accounted_s_; }
  // Restores a record read from the file; `transitions` oldest first (only
  // the last 16 kept).
  void Restore(TextTable::Id status, Millis since, Millis last_seen,
               const std::vector<Transition>& transitions, const Buckets& buckets,
               int64_t accounted_s);

 private:
  // Adds [from_s, to_s) of a status (known or not, UP or not), hour by hour.
  void AddSpan(int64_t from_s, int64_t to_s, bool known, bool up);
  // Makes `hour` the newest hourly bucket, ending the hours before it.
  void MoveToHour(int64_t hour);
  void MoveToDay(int64_t day);
  // Adds the hourly bucket of `hour` to its day.
  void CloseHour(int64_t hour);

  TextTable::Id status_ = TextTable::kEmptyId;
  uint8_t ring_head_ = 0;   // where the next transition goes
  uint8_t ring_count_ = 0;  // transitions kept
  Millis since_ = 0;
  Millis last_seen_ = 0;
  int64_t accounted_s_ = 0;  // accounted up to this second; 0 for not yet
  std::array<Millis, kTransitionsKept> ring_at_{};
  std::array<TextTable::Id, kTransitionsKept> ring_from_{};
  std::array<TextTable::Id, kTransitionsKept> ring_to_{};
  std::array<Cause, kTransitionsKept> ring_cause_{};
  Buckets buckets_;
};

}  // namespace vardel::health

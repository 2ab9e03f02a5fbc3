/*
 * Keeps one thing's connectivity history in a small fixed-size record. It holds the current status
 * as an interned text id, a ring of recent transitions, hourly ring buckets of known seconds, up
 * seconds and change counts, and daily buckets in 2-second units. SetStatus first accounts the
 * time elapsed under the old status and then records the transition. Account splits the elapsed
 * time into hours through AddSpan, and MoveToHour clears stale hour slots and folds each ended
 * hour into its day through CloseHour. TextTable maps status and adapter texts to small ids shared
 * by all things.
 */
#include "src/internal/health/thing_history.h"

#include <algorithm>
#include <limits>

namespace vardel::health {

namespace {

constexpr int64_t kHourSeconds = 3600;
constexpr int64_t kHoursPerDay = 24;
// Longer gaps than this are accounted from this far back only: older
// buckets would be cleared anyway.
constexpr int64_t kLongestSpanSeconds = 8 * 24 * kHourSeconds;

// Division and remainder rounding towards minus infinity.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The result is always in [0, size); for example, Slot(-1, 24) is 23.
size_t Slot(int64_t n, size_t size) {
  const auto s = static_cast<int64_t>(size);
  return static_cast<size_t>(((n % s) + s) % s);
}

// Values stop at 65535 instead of wrapping around.
void AddSaturated(uint16_t& to, int64_t v) {
  to = static_cast<uint16_t>(std::min<int64_t>(std::numeric_limits<uint16_t>::max(), to + v));
}

const std::string kOverflowText = "?";

}  // namespace

std::string_view CauseText(Cause cause) {
  switch (cause) {
    case Cause::kNodeReport:
      return "node_report";
    case Cause::kAllNodesReport:
      return "all_nodes_report";
    case Cause::kDeviceRemoved:
      return "device_removed";
    case Cause::kNone:
      break;
  }
  return "";
}

std::optional<Cause> CauseFromText(std::string_view text) {
  for (Cause c :
       {Cause::kNone, Cause::kNodeReport, Cause::kAllNodesReport, Cause::kDeviceRemoved}) {
    if (CauseText(c) == text) return c;
  }
  return std::nullopt;
}

// Seeding "" and "UP" gives these two texts the first two ids in every table.
TextTable::TextTable() : texts_{"", "UP"} {}

// The lookup is linear. Once the table holds kOverflowId texts, every new text gets kOverflowId,
// which Text maps to "?".
TextTable::Id TextTable::Intern(std::string_view text) {
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (texts_[i] == text) return static_cast<Id>(i);
  }
  if (texts_.size() >= kOverflowId) return kOverflowId;
  texts_.emplace_back(text);
  return static_cast<Id>(texts_.size() - 1);
}

const std::string& TextTable::Text(Id id) const {
  return id < texts_.size() ? texts_[id] : kOverflowText;
}

// An unchanged status returns false and touches nothing. Otherwise, time up to now is credited to
// the old status before the switch, and the change is counted in the slot of the current hour.
bool ThingHistory::SetStatus(TextTable::Id status, Millis now, Cause cause) {
  if (status == status_) return false;
  Account(now);
  MoveToHour(FloorDiv(FloorDiv(now, 1000), kHourSeconds));
  ring_at_[ring_head_] = now;
  ring_from_[ring_head_] = status_;
  ring_to_[ring_head_] = status;
  ring_cause_[ring_head_] = cause;
  // The ring overwrites its oldest entry once kTransitionsKept transitions are held.
  ring_head_ = static_cast<uint8_t>((ring_head_ + 1) % kTransitionsKept);
  ring_count_ = static_cast<uint8_t>(std::min<size_t>(ring_count_ + 1, kTransitionsKept));
  uint8_t& changes = buckets_.hour_changes[Slot(buckets_.hour, kHoursKept)];
  if (changes < std::numeric_limits<uint8_t>::max()) ++changes;
  status_ = status;
  since_ = now;
  return true;
}

// The first call, or a clock that went backwards, only sets the baseline and credits no time.
// Longer gaps are limited to the last kLongestSpanSeconds, and an empty status adds to neither
// known nor up.
void ThingHistory::Account(Millis now) {
  const int64_t now_s = FloorDiv(now, 1000);
  if (accounted_s_ == 0 || now_s < accounted_s_) {
    accounted_s_ = now_s;
    return;
  }
  const int64_t from = std::max(accounted_s_, now_s - kLongestSpanSeconds);
  AddSpan(from, now_s, status_ != TextTable::kEmptyId, status_ == TextTable::kUpId);
  MoveToHour(FloorDiv(now_s, kHourSeconds));
  accounted_s_ = now_s;
}

// The span is split at hour boundaries: from 3599 to 3601 adds 1 s to hour 0 and 1 s to hour 1.
// Hours older than the kept window are skipped.
void ThingHistory::AddSpan(int64_t from_s, int64_t to_s, bool known, bool up) {
  while (from_s < to_s) {
    const int64_t hour = FloorDiv(from_s, kHourSeconds);
    const int64_t end = std::min(to_s, (hour + 1) * kHourSeconds);
    MoveToHour(hour);
    if (hour > buckets_.hour - static_cast<int64_t>(kHoursKept) && hour <= buckets_.hour) {
      const size_t slot = Slot(hour, kHoursKept);
      if (known) AddSaturated(buckets_.hour_known_s[slot], end - from_s);
      if (known && up) AddSaturated(buckets_.hour_up_s[slot], end - from_s);
    }
    from_s = end;
  }
}

// An hour of 0 means unset, so the first call only records the hour. Moving forward closes the old
// hour into its day and clears at most kHoursKept slots; moving backwards does nothing.
void ThingHistory::MoveToHour(int64_t hour) {
  if (buckets_.hour == 0) {
    buckets_.hour = static_cast<int32_t>(hour);
    MoveToDay(FloorDiv(hour, kHoursPerDay));
    return;
  }
  if (hour <= buckets_.hour) return;
  CloseHour(buckets_.hour);
  for (int64_t h = std::max<int64_t>(buckets_.hour + 1, hour - kHoursKept + 1); h <= hour; ++h) {
    const size_t slot = Slot(h, kHoursKept);
    buckets_.hour_known_s[slot] = 0;
    buckets_.hour_up_s[slot] = 0;
    buckets_.hour_changes[slot] = 0;
  }
  buckets_.hour = static_cast<int32_t>(hour);
  MoveToDay(FloorDiv(hour, kHoursPerDay));
}

// Like MoveToHour, but for days: at most kDaysKept day slots are cleared, and moving backwards
// does nothing.
void ThingHistory::MoveToDay(int64_t day) {
  if (buckets_.day == 0) {
    buckets_.day = static_cast<int32_t>(day);
    return;
  }
  if (day <= buckets_.day) return;
  for (int64_t d = std::max<int64_t>(buckets_.day + 1, day - kDaysKept + 1); d <= day; ++d) {
    const size_t slot = Slot(d, kDaysKept);
    buckets_.day_known_2s[slot] = 0;
    buckets_.day_up_2s[slot] = 0;
  }
  buckets_.day = static_cast<int32_t>(day);
}

// The hour's seconds are halved, rounding up, into the day's 2-second units: 3600 s adds 1800 and
// 1 s adds 1. Days outside the kept window are ignored.
void ThingHistory::CloseHour(int64_t hour) {
  const int64_t day = FloorDiv(hour, kHoursPerDay);
  MoveToDay(day);
  if (day <= buckets_.day - static_cast<int64_t>(kDaysKept)) return;
  const size_t h = Slot(hour, kHoursKept);
  const size_t d = Slot(day, kDaysKept);
  AddSaturated(buckets_.day_known_2s[d], (buckets_.hour_known_s[h] + 1) / 2);
  AddSaturated(buckets_.day_up_2s[d], (buckets_.hour_up_s[h] + 1) / 2);
}

// Returns nothing when no second is known; the ratio is capped at 1.0.
std::optional<double> ThingHistory::UpShare24h() const {
  int64_t known = 0;
  int64_t up = 0;
  for (size_t i = 0; i < kHoursKept; ++i) {
    known += buckets_.hour_known_s[i];
    up += buckets_.hour_up_s[i];
  }
  if (known == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(up) / static_cast<double>(known));
}

// The day values are doubled to turn 2-second units back into seconds.
std::optional<double> ThingHistory::UpShare7d() const {
  // The days hold the hours that have ended; the current hour is added.
  const size_t current = Slot(buckets_.hour, kHoursKept);
  int64_t known = buckets_.hour_known_s[current];
  int64_t up = buckets_.hour_up_s[current];
  for (size_t i = 0; i < kDaysKept; ++i) {
    known += int64_t{2} * buckets_.day_known_2s[i];
    up += int64_t{2} * buckets_.day_up_2s[i];
  }
  if (known == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(up) / static_cast<double>(known));
}

int ThingHistory::Changes24h() const {
  int n = 0;
  for (uint8_t c : buckets_.hour_changes) n += c;
  return n;
}

// The ring is walked from newest to oldest, counting transitions in (now - kFlappingWindow, now].
bool ThingHistory::Flapping(Millis now) const {
  int n = 0;
  for (size_t i = 0; i < ring_count_; ++i) {
    const Millis at = ring_at_[(ring_head_ + kTransitionsKept - 1 - i) % kTransitionsKept];
    if (at > now - kFlappingWindow && at <= now) ++n;
  }
  return n >= kFlappingChanges;
}

// Transitions are returned oldest first.
std::vector<Transition> ThingHistory::Transitions() const {
  std::vector<Transition> out;
  out.reserve(ring_count_);
  for (size_t i = 0; i < ring_count_; ++i) {
    const size_t k = (ring_head_ + kTransitionsKept - ring_count_ + i) % kTransitionsKept;
    out.push_back({ring_at_[k], ring_from_[k], ring_to_[k], ring_cause_[k]});
  }
  return out;
}

// Only the last kTransitionsKept transitions are kept, and the ring is rebuilt starting at slot 0.
void ThingHistory::Restore(TextTable::Id status, Millis since, Millis last_seen,
                           const std::vector<Transition>& transitions, const Buckets& buckets,
                           int64_t accounted_s) {
  status_ = status;
  since_ = since;
  last_seen_ = last_seen;
  buckets_ = buckets;
  accounted_s_ = accounted_s;
  ring_head_ = 0;
  ring_count_ = 0;
  const size_t skip =
      transitions.size() > kTransitionsKept ? transitions.size() - kTransitionsKept : 0;
  for (size_t i = skip; i < transitions.size(); ++i) {
    ring_at_[ring_head_] = transitions[i].at;
    ring_from_[ring_head_] = transitions[i].from;
    ring_to_[ring_head_] = transitions[i].to;
    ring_cause_[ring_head_] = transitions[i].cause;
    ring_head_ = static_cast<uint8_t>((ring_head_ + 1) % kTransitionsKept);
    ++ring_count_;
  }
}

}  // namespace vardel::health

// The record stays well under 512 bytes per thing with its map entry (about
// 500 on a 64-bit build, 470 on the hub's 32-bit one).
static_assert(sizeof(vardel::health::ThingHistory) <= 432);

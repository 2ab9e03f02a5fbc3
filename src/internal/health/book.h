// Book: the health history of every thing (thing_history.h), the change
// events it gives rise to, and its file.
//
// What changes it:
// - OnReported (a StatusSink): each recorded status sets the thing's
//   last_seen and, when its connection status ("conn_status" as the status
//   report shows it) differs from the last one known, records a transition
//   and makes a change entry. The entries of one report go to the change
//   feed in one Submit.
// - OnDeviceList: the store's new device list. A thing that left it is
//   marked removed; when it had a status, that becomes "" with a
//   "device_removed" entry made from its last fields (as last listed; with
//   no status in this run, empty ones with "conn_quality" "undefined" and
//   "conn_type" "unknown", as the status report writes them). A thing back in the
//   list is no longer removed. Things removed longer than `forget_after`
//   (7 days) are forgotten, here and at each periodic save.
//
// A change entry is the thing's status report entry (model.h, WriteJson)
// followed by "previous_conn_status", "changed_at" (milliseconds, UTC) and
// "cause", and "flapping": true when the thing changed kFlappingChanges or
// more times in the last hour. While a thing flaps, at most one entry per
// `flapping_report_every` (5 minutes) goes out for it; every change still
// goes into its history.
//
// All times are the clock's wall time when the book learns of something.
// The last known status, and with it "since", is kept across restarts: a
// report after a restart that repeats it is no change.
//
// The file (history_file.h, gzip-compressed JSON) is written whole through
// the storage (temporary file, flush, rename, backup): by SaveIfChanged when
// anything but the passing of time changed since the last save (the service
// calls it once a minute), and by Save (at stop). The text is made under
// the book's lock (a few milliseconds for 1,000 things), the compression
// and the writing outside it, so reports never wait for the flash.
// Reset (factory reset) deletes the file and its backup and forgets
// everything.
//
// Memory: one record of a fixed size per thing (thing_history.h), at most
// kMaxThings records; a thing beyond that is not tracked (logged once at
// warning level, "health: too many things, not keeping the history of
// more").
//
// Thread safety: every operation may be called from any thread. Locks: the
// save lock, then the book's lock; the feed is called with neither held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/root/app.h"
#include "framework/storage/storage.h"
#include "src/internal/health/change_feed.h"
#include "src/internal/health/history_file.h"
#include "src/internal/health/thing_history.h"
#include "src/internal/vardel/model.h"
#include "src/internal/vardel/status_sink.h"
#include "tosk/clock.h"
#include "tosk/error.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace vardel::health {

// The error of a history query for a thing the book does not know.
inline constexpr tosk::ErrorKind kErrUnknownThing{"history: no thing with this id"};

struct BookOptions {
  std::chrono::milliseconds forget_after = std::chrono::hours(24 * 7);
  std::chrono::milliseconds flapping_report_every = std::chrono::minutes(5);
  framework::storage::Options storage;
};

class Book final : public StatusSink, public framework::root::Resetter {
 public:
  // A book with no history, its file in `directory`; `feed` (may be null)
  // gets the change entries. The clock must outlive the book.
  Book(std::string_view directory, std::shared_ptr<ChangeFeed> feed, const tosk::Clock& clock,
       BookOptions options = {});
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Reads the file (or its backup); a missing file is no error. Errors: the
  // storage's ("storage: cannot unmarshal a configuration file from path
  // ..."), after which the book is empty. Time before the load is not
  // accounted.
  tosk::Status Load();

  void OnReported(std::span<const std::shared_ptr<const Thing>> things, ReportKind kind) override;
  void OnDeviceList(const Things& things);

  // The history report's value (a JSON array, see FORMATS in the message
  // reference): every thing of `list` in its order, then the things the
  // book knows outside it by thing id; or only the thing `thing_id`.
  // Errors: "history: no thing with id <id>" (kind kErrUnknownThing) when
  // neither the list nor the book has it.
  tosk::Result<std::string> HistoryJson(const Things& list,
                                        std::optional<std::string_view> thing_id);

  // Saves when anything changed since the last save; forgets things
  // removed long ago first. Errors: the compressor's, the storage's Save
  // errors; the book stays changed and the next call tries again.
  tosk::Status SaveIfChanged();
  // Saves whatever changed (at stop). Errors: as SaveIfChanged.
  tosk::Status Save();

  // Deletes the file and its backup and forgets every thing. Errors: the
  // storage's ("storage: failed to remove the configuration file at path
  // ...").
  tosk::Status Reset() override;

  // Saves written since construction, and things known.
  uint64_t Saves() const;
  size_t Size() const;

 private:
  tosk::Status SaveNow(bool only_if_changed) VARDEL_EXCLUDES(mu_);
  void ForgetOld(Millis now) VARDEL_REQUIRES(mu_);
  ThingHistory* Record(const Thing& thing) VARDEL_REQUIRES(mu_);
  std::string ChangeEntry(const Thing& thing, const ThingStatus& status, TextTable::Id previous,
                          Millis at, Cause cause, bool flapping) const VARDEL_REQUIRES(mu_);
  void WriteHistory(tosk::JsonWriter& w, std::string_view thing_id, const Thing* thing,
                    ThingHistory* record, Millis now) VARDEL_REQUIRES(mu_);

  const std::shared_ptr<ChangeFeed> feed_;
  const tosk::Clock& clock_;
  const BookOptions options_;

  // Taken before mu_: one save at a time, and the storage's record.
  mutable tosk::Mutex save_mu_ VARDEL_ACQUIRED_BEFORE(mu_);
  HistoryFile file_ VARDEL_GUARDED_BY(save_mu_);  // only while loading or saving
  std::unique_ptr<framework::storage::Storage<HistoryFile>> storage_ VARDEL_PT_GUARDED_BY(save_mu_);
  uint64_t saves_ VARDEL_GUARDED_BY(save_mu_) = 0;

  mutable tosk::Mutex mu_;
  HistoryModel model_ VARDEL_GUARDED_BY(mu_);
  Things last_list_ VARDEL_GUARDED_BY(mu_);  // the device list of the last OnDeviceList
  bool changed_ VARDEL_GUARDED_BY(mu_) = false;
  bool warned_full_ VARDEL_GUARDED_BY(mu_) = false;
};

// "2026-12-17T23:59:01.123Z" (always three fractional digits, UTC); "" for 0.
std::string FormatMillisUtc(Millis t);
// The clock's wall time in milliseconds.
Millis NowMillis(const tosk::Clock& clock);

}  // namespace vardel::health

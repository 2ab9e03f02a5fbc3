/*
 * Keeps a connection history per thing, turns status reports and device-list changes into JSON
 * change entries for the feed, answers history queries as JSON, and persists the model through
 * canonical-state storage bound to `file_`. `mu_` guards the live model, `changed_` and
 * `last_list_`, while `save_mu_` serializes every use of `storage_` and `file_`; wherever both are
 * held, `save_mu_` is taken first. Change entries are built under `mu_` but submitted to the feed
 * only after it is released. Saving encodes under `mu_`, then compresses and writes outside it.
 */
#include "src/internal/health/book.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "fmt/format.h"
#include "tosk/json_writer.h"
#include "tosk/log.h"
#include "tosk/utils/time.h"

namespace vardel::health {

namespace {

// Node reports map to their own cause; every other report kind counts as an all-nodes report.
Cause CauseOf(ReportKind kind) {
  return kind == ReportKind::kNodeReport ? Cause::kNodeReport : Cause::kAllNodesReport;
}

// Writes null when no share is known, otherwise rounds to four decimals: 0.123456 gives
// round(1234.56) = 1235, written as 0.1235.
void WriteShare(tosk::JsonWriter& w, std::string_view key, std::optional<double> share) {
  w.Key(key);
  if (!share) {
    w.Null();
    return;
  }
  w.Double(std::round(*share * 10'000) / 10'000);
}

}  // namespace

// Zero means unset and yields an empty string. Negative times floor the seconds so milliseconds
// stay in 0..999: t = -1 gives sec = -1 and ms = 999, i.e. 1969-12-31T23:59:59.999Z.
std::string FormatMillisUtc(Millis t) {
  if (t == 0) return "";
  const int64_t sec = t >= 0 ? t / 1000 : (t - 999) / 1000;
  const int64_t ms = t - sec * 1000;
  const tosk::Time::Civil c = tosk::Time::FromUnix(sec).ToCivil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, ms);
}

// Whole seconds times 1000 plus the sub-second nanoseconds truncated to milliseconds.
Millis NowMillis(const tosk::Clock& clock) {
  const tosk::Time now = clock.Now();
  return now.UnixSeconds() * 1000 + now.Nanoseconds() / 1'000'000;
}

Book::Book(std::string_view directory, std::shared_ptr<ChangeFeed> feed, const tosk::Clock& clock,
           BookOptions options)
    : feed_(std::move(feed)), clock_(clock), options_(std::move(options)) {
  // The storage reads into and writes from `file_`, so it is created under the lock that guards
  // `file_`.
  tosk::MutexLock lock(save_mu_);
  storage_ =
      framework::storage::NewCanonicalState(file_, directory, kHistoryFileName, options_.storage);
}

// On success the decoded texts and things replace the live model; on failure the model is kept as
// is. Either way the decoded copy is cleared and every history restarts its accounting at now.
// Returns the storage's status.
tosk::Status Book::Load() {
  tosk::MutexLock save_lock(save_mu_);
  tosk::Status loaded = storage_->Load();
  const Millis now = NowMillis(clock_);
  tosk::MutexLock lock(mu_);
  if (loaded) {
    model_.texts = std::move(file_.model.texts);
    model_.things = std::move(file_.model.things);
  }
  file_.model = HistoryModel();
  for (auto& [id, h] : model_.things) h.RestartAccounting(now);
  return loaded;
}

// Caller holds `mu_`. Creates a history for unknown IDs unless `kMaxThings` is reached; then it
// returns null and warns once for the book's lifetime, since `warned_full_` is never cleared here.
// The address and interned adapter name are refreshed on every call.
ThingHistory* Book::Record(const Thing& thing) {
  auto it = model_.things.find(thing.ThingID());
  if (it == model_.things.end()) {
    if (model_.things.size() >= kMaxThings) {
      if (!warned_full_) {
        warned_full_ = true;
        tosk::log::Warn("health: too many things, not keeping the history of more",
                        {tosk::log::F("things", model_.things.size())});
      }
      return nullptr;
    }
    it = model_.things.try_emplace(thing.ThingID()).first;
  }
  ThingHistory& h = it->second;
  if (h.thing_address != thing.ThingAddress()) h.thing_address = thing.ThingAddress();
  h.adapter = model_.texts.Intern(thing.AdapterName());
  return &h;
}

std::string Book::ChangeEntry(const Thing& thing, const ThingStatus& status, TextTable::Id previous,
                              Millis at, Cause cause, bool flapping) const {
  tosk::JsonWriter w;
  w.Reserve(384);
  WriteJson(w, thing, status);
  std::string entry = w.Text();
  // Splices the change keys into the status object: `{"a":1}` and `{"previous_conn_status":...}`
  // become `{"a":1,"previous_conn_status":...}`. This relies on `WriteJson` ending with a closing
  // brace.
  entry.pop_back();  // the closing brace: the change's keys follow
  tosk::JsonWriter tail;
  tail.BeginObject();
  tail.Member("previous_conn_status", model_.texts.Text(previous));
  tail.Member("changed_at", FormatMillisUtc(at));
  tail.Member("cause", CauseText(cause));
  if (flapping) tail.Member("flapping", true);
  tail.EndObject();
  entry += ',';
  entry.append(tail.Text(), 1);  // without its opening brace
  return entry;
}

// Only things with a state and a status are recorded. Seeing a thing marks the book changed even
// when its status is unchanged, but an entry is produced only when `SetStatus` reports a change.
void Book::OnReported(std::span<const std::shared_ptr<const Thing>> things, ReportKind kind) {
  const Millis now = NowMillis(clock_);
  const Cause cause = CauseOf(kind);
  std::vector<std::string> entries;
  {
    tosk::MutexLock lock(mu_);
    for (const auto& thing : things) {
      if (!thing || !thing->State()) continue;
      std::shared_ptr<const ThingStatus> status = thing->State()->Status();
      if (!status) continue;
      ThingHistory* h = Record(*thing);
      if (h == nullptr) continue;
      changed_ = true;
      h->Seen(now);
      const TextTable::Id previous = h->Status();
      if (!h->SetStatus(model_.texts.Intern(status->connection_status), now, cause)) continue;
      const bool flapping = h->Flapping(now);
      if (flapping) {
        // At most one entry per period while it flaps.
        if (h->last_reported != 0 &&
            now - h->last_reported < options_.flapping_report_every.count()) {
          continue;
        }
        h->last_reported = now;
      }
      entries.push_back(ChangeEntry(*thing, *status, previous, now, cause, flapping));
    }
  }
  if (feed_ && !entries.empty()) feed_->Submit(std::move(entries));
}

// Things back in the list lose their removal mark. Each thing missing from the list and not yet
// marked gets removed_at = now and, if its status was not already empty, an entry with an empty
// status and the device-removed cause. Both maps hold views of IDs owned by `things` and
// `last_list_`.
void Book::OnDeviceList(const Things& things) {
  const Millis now = NowMillis(clock_);
  std::vector<std::string> entries;
  {
    tosk::MutexLock lock(mu_);
    std::unordered_map<std::string_view, const Thing*> in_list;
    in_list.reserve(things.size());
    for (const auto& t : things) {
      if (t) in_list.emplace(t->ThingID(), t.get());
    }
    std::unordered_map<std::string_view, const Thing*> before;
    for (const auto& t : last_list_) {
      if (t) before.emplace(t->ThingID(), t.get());
    }
    for (auto& [id, h] : model_.things) {
      if (in_list.contains(id)) {
        if (h.removed_at != 0) {
          h.removed_at = 0;
          changed_ = true;
        }
        continue;
      }
      if (h.removed_at != 0) continue;
      h.removed_at = now;
      changed_ = true;
      const TextTable::Id previous = h.Status();
      if (!h.SetStatus(TextTable::kEmptyId, now, Cause::kDeviceRemoved)) continue;
      // The entry shows the thing as it was last listed, with no status.
      auto old = before.find(id);
      std::optional<ThingStatus> last;
      if (old != before.end()) last = old->second->Status();
      // Without a status in this run, the fields a status report never
      // leaves empty read as there.
      ThingStatus removed =
          last.value_or(ThingStatus{.connection_quality = std::string(kConnectionQualityUndefined),
                                    .connection_type = std::string(kConnectionTypeUnknown)});
      removed.connection_status.clear();
      // A thing absent from the previous list, for example right after a load, is rebuilt from its
      // stored address and adapter.
      if (old != before.end()) {
        entries.push_back(
            ChangeEntry(*old->second, removed, previous, now, Cause::kDeviceRemoved, false));
      } else {
        const Thing known(id, h.thing_address, {}, model_.texts.Text(h.adapter), "");
        entries.push_back(ChangeEntry(known, removed, previous, now, Cause::kDeviceRemoved, false));
      }
    }
    // Replaced only after `before` is done, since its keys view into the old list.
    last_list_ = things;
    ForgetOld(now);
  }
  if (feed_ && !entries.empty()) feed_->Submit(std::move(entries));
}

// Caller holds `mu_`. Erases things removed strictly longer than `forget_after` ago; unremoved
// things (removed_at 0) are kept.
void Book::ForgetOld(Millis now) {
  for (auto it = model_.things.begin(); it != model_.things.end();) {
    const Millis removed = it->second.removed_at;
    if (removed != 0 && now - removed > options_.forget_after.count()) {
      it = model_.things.erase(it);
      changed_ = true;
    } else {
      ++it;
    }
  }
}

// Brings `h` up to `now` before its shares are read. A null `h` reads from an empty static history
// so that a listed thing with no record still gets every field. Address and adapter come from the
// live thing when there is one.
void Book::WriteHistory(tosk::JsonWriter& w, std::string_view thing_id, const Thing* thing,
                        ThingHistory* h, Millis now) {
  static const ThingHistory kNone;
  if (h != nullptr) h->Account(now);
  const ThingHistory& r = h != nullptr ? *h : kNone;
  w.BeginObject();
  w.Member("thing_id", thing_id);
  w.Member("thing_address", thing != nullptr ? thing->ThingAddress() : r.thing_address);
  w.Member("adapter_name", thing != nullptr ? thing->AdapterName() : model_.texts.Text(r.adapter));
  w.Member("conn_status", model_.texts.Text(r.Status()));
  w.Member("since", FormatMillisUtc(r.Since()));
  w.Member("last_seen", FormatMillisUtc(r.LastSeen()));
  WriteShare(w, "up_share_24h", r.UpShare24h());
  WriteShare(w, "up_share_7d", r.UpShare7d());
  w.Member("changes_24h", int64_t{r.Changes24h()});
  w.Member("flapping", r.Flapping(now));
  w.Member("removed_at", FormatMillisUtc(r.removed_at));
  w.Key("transitions");
  w.BeginArray();
  for (const Transition& t : r.Transitions()) {
    w.BeginObject();
    w.Member("at", FormatMillisUtc(t.at));
    w.Member("from", model_.texts.Text(t.from));
    w.Member("to", model_.texts.Text(t.to));
    w.Member("cause", CauseText(t.cause));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

tosk::Result<std::string> Book::HistoryJson(const Things& list,
                                            std::optional<std::string_view> thing_id) {
  const Millis now = NowMillis(clock_);
  tosk::MutexLock lock(mu_);
  auto find = [this](std::string_view id) VARDEL_REQUIRES(mu_) -> ThingHistory* {
    auto it = model_.things.find(id);
    return it == model_.things.end() ? nullptr : &it->second;
  };
  tosk::JsonWriter w;
  w.BeginArray();
  // One-element array; it fails only when neither the list nor the model knows the ID.
  if (thing_id) {
    std::shared_ptr<const Thing> thing = list.GetByID(*thing_id);
    ThingHistory* h = find(*thing_id);
    if (!thing && h == nullptr) {
      return tosk::Fail(
          tosk::Error(kErrUnknownThing, fmt::format("history: no thing with id {}", *thing_id)));
    }
    WriteHistory(w, *thing_id, thing.get(), h, now);
  } else {
    // Listed things come first in list order, skipping nulls and repeated IDs, then things known
    // only to the model. The reserve assumes about 360 bytes per object.
    w.Reserve(64 + (list.size() + model_.things.size()) * 360);
    std::unordered_map<std::string_view, bool> listed;
    listed.reserve(list.size());
    for (const auto& t : list) {
      if (!t || !listed.emplace(t->ThingID(), true).second) continue;
      WriteHistory(w, t->ThingID(), t.get(), find(t->ThingID()), now);
    }
    for (auto& [id, h] : model_.things) {
      if (!listed.contains(id)) WriteHistory(w, id, nullptr, &h, now);
    }
  }
  w.EndArray();
  return w.Finish();
}

tosk::Status Book::SaveIfChanged() { return SaveNow(true); }

tosk::Status Book::Save() { return SaveNow(false); }

// `ForgetOld` runs before the changed check, so forgetting alone can make a save due. `changed_`
// is cleared before the write and set again on failure, so the next `SaveIfChanged` retries.
tosk::Status Book::SaveNow(bool only_if_changed) {
  tosk::MutexLock save_lock(save_mu_);
  std::string json;
  {
    const Millis now = NowMillis(clock_);
    tosk::MutexLock lock(mu_);
    ForgetOld(now);
    if (only_if_changed && !changed_) return tosk::Ok();
    for (auto& [id, h] : model_.things) h.Account(now);
    json = model_.EncodeJson();
    changed_ = false;
  }
  // Compressed and written outside the book's lock: reports do not wait.
  auto compressed = Compress(json);
  // Drops the uncompressed copy before the write.
  json = std::string();
  tosk::Status saved;
  if (!compressed) {
    saved = tosk::Fail(compressed.error());
  } else {
    file_.bytes = std::move(*compressed);
    saved = storage_->Save();
    file_.bytes = std::string();
  }
  if (!saved) {
    tosk::MutexLock lock(mu_);
    changed_ = true;
    return saved;
  }
  // Counted only on success, under `save_mu_`, which `Saves` also takes.
  ++saves_;
  return tosk::Ok();
}

// The model is cleared whatever the storage reset returns, and that status is passed on.
tosk::Status Book::Reset() {
  tosk::MutexLock save_lock(save_mu_);
  tosk::Status reset = storage_->Reset();
  tosk::MutexLock lock(mu_);
  model_.things.clear();
  model_.texts = TextTable();
  changed_ = false;
  return reset;
}

uint64_t Book::Saves() const {
  tosk::MutexLock lock(save_mu_);
  return saves_;
}

size_t Book::Size() const {
  tosk::MutexLock lock(mu_);
  return model_.things.size();
}

}  // namespace vardel::health

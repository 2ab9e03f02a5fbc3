/*
 * Turns the health history file into a HistoryModel and back. Reading parses the JSON into plain
 * intermediate records (FileIn, ThingIn, TransitionIn) through the framework's field tables. Build
 * then checks, clamps and interns those records into a scratch model, which replaces the live one
 * only when the whole parse has succeeded. Writing walks each ThingHistory through its accessors
 * and emits the same shape. HistoryFile adds gzip detection on load, and on save it hands back
 * bytes that the owner compressed beforehand.
 */
#include "src/internal/health/history_file.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "framework/prime/json_read.h"
#include "tosk/compressor.h"
#include "tosk/json_writer.h"

namespace vardel::health {

using framework::prime::JsonIn;

// One transition as the file holds it: [at, "from", "to", "cause"].
struct TransitionIn {
  // Each field is filled by position in the four-element array, so a shorter array leaves the
  // later fields at their zero values.
  int64_t at = 0;
  std::string from;
  std::string to;
  std::string cause;
  // ReadValue advances this counter once per element to decide which field the element fills.
  size_t index = 0;  // while reading: the next element
};

// One thing as the file holds it.
struct ThingIn {
  std::string thing_id;
  std::string thing_address;
  std::string adapter_name;
  std::string conn_status;
  int64_t since = 0;
  int64_t last_seen = 0;
  int64_t removed_at = 0;
  int64_t last_reported = 0;
  int64_t accounted = 0;
  std::vector<TransitionIn> transitions;
  int64_t hour = 0;
  std::vector<int64_t> hour_known;
  std::vector<int64_t> hour_up;
  std::vector<int64_t> hour_changes;
  int64_t day = 0;
  std::vector<int64_t> day_known;
  std::vector<int64_t> day_up;
};

struct FileIn {
  int64_t version = 0;
  std::vector<ThingIn> things;
};

// Found by argument-dependent lookup from the framework's list reader.
tosk::Status ReadValue(JsonIn v, TransitionIn& out);
tosk::Status ReadValue(JsonIn v, ThingIn& out);

namespace {

using framework::prime::Field;
using framework::prime::FieldReader;

constexpr FieldReader kThingFields[] = {
    Field<&ThingIn::thing_id>("thing_id"),
    Field<&ThingIn::thing_address>("thing_address"),
    Field<&ThingIn::adapter_name>("adapter_name"),
    Field<&ThingIn::conn_status>("conn_status"),
    Field<&ThingIn::since>("since"),
    Field<&ThingIn::last_seen>("last_seen"),
    Field<&ThingIn::removed_at>("removed_at"),
    Field<&ThingIn::last_reported>("last_reported"),
    Field<&ThingIn::accounted>("accounted"),
    Field<&ThingIn::transitions>("transitions"),
    Field<&ThingIn::hour>("hour"),
    Field<&ThingIn::hour_known>("hour_known"),
    Field<&ThingIn::hour_up>("hour_up"),
    Field<&ThingIn::hour_changes>("hour_changes"),
    Field<&ThingIn::day>("day"),
    Field<&ThingIn::day_known>("day_known"),
    Field<&ThingIn::day_up>("day_up"),
};

constexpr FieldReader kFileFields[] = {
    Field<&FileIn::version>("version"),
    Field<&FileIn::things>("things"),
};

// Pads missing entries with 0, ignores entries beyond kN and clamps each value to [0, max of T].
// For example, a uint8_t change count of 300 becomes 255, and -5 becomes 0.
template <typename T, size_t kN>
void Fill(std::array<T, kN>& out, const std::vector<int64_t>& in) {
  for (size_t i = 0; i < kN; ++i) {
    const int64_t v = i < in.size() ? in[i] : 0;
    out[i] = static_cast<T>(std::clamp<int64_t>(v, 0, std::numeric_limits<T>::max()));
  }
}

// Negative hour or day numbers become 0, which MoveToHour and MoveToDay treat as "not set yet".
int32_t ClampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}

bool TooLong(const std::string& s) { return s.size() > kMaxTextSize; }

// Skips things with an empty or over-long id or text, keeps the first occurrence of each id, and
// stops once kMaxThings things are kept.
void Build(const FileIn& in, HistoryModel& out) {
  for (const ThingIn& t : in.things) {
    // This is a break and not a continue: once the map is full, no later entry can be added, so
    // the rest of the list is left unread.
    if (out.things.size() >= kMaxThings) break;
    if (t.thing_id.empty() || TooLong(t.thing_id) || TooLong(t.thing_address) ||
        TooLong(t.adapter_name) || TooLong(t.conn_status)) {
      continue;
    }
    auto [it, added] = out.things.try_emplace(t.thing_id);
    if (!added) continue;  // the first of an id wins
    ThingHistory& h = it->second;
    h.thing_address = t.thing_address;
    h.adapter = out.texts.Intern(t.adapter_name);
    h.removed_at = std::max<int64_t>(0, t.removed_at);
    h.last_reported = std::max<int64_t>(0, t.last_reported);
    std::vector<Transition> transitions;
    for (const TransitionIn& x : t.transitions) {
      // CauseText(kNone) is "", so an empty cause is accepted; any unknown cause drops only that
      // transition.
      auto cause = CauseFromText(x.cause);
      if (!cause || TooLong(x.from) || TooLong(x.to)) continue;
      transitions.push_back(
          {std::max<int64_t>(0, x.at), out.texts.Intern(x.from), out.texts.Intern(x.to), *cause});
    }
    ThingHistory::Buckets b;
    b.hour = ClampInt32(t.hour);
    Fill(b.hour_known_s, t.hour_known);
    Fill(b.hour_up_s, t.hour_up);
    Fill(b.hour_changes, t.hour_changes);
    b.day = ClampInt32(t.day);
    Fill(b.day_known_2s, t.day_known);
    Fill(b.day_up_2s, t.day_up);
    // Restore comes last because it takes the transitions and buckets built above; any negative
    // time is clamped to 0 first.
    h.Restore(out.texts.Intern(t.conn_status), std::max<int64_t>(0, t.since),
              std::max<int64_t>(0, t.last_seen), transitions, b, std::max<int64_t>(0, t.accounted));
  }
}

template <typename T, size_t kN>
void WriteInts(tosk::JsonWriter& w, std::string_view key, const std::array<T, kN>& values) {
  w.Key(key);
  w.BeginArray();
  for (T v : values) w.Int(v);
  w.EndArray();
}

}  // namespace

// ForEachElement is given a no-op size callback and an element callback that dispatches on the
// running index. A fifth element fails the whole file, while fewer than four leave the remaining
// fields at their defaults.
tosk::Status ReadValue(JsonIn v, TransitionIn& out) {
  return framework::prime::internal::ForEachElement(
      v, &out, [](void*, size_t) {},
      [](void* o, JsonIn element) -> tosk::Status {
        auto& t = *static_cast<TransitionIn*>(o);
        switch (t.index++) {
          case 0:
            return framework::prime::ReadValue(element, t.at);
          case 1:
            return framework::prime::ReadValue(element, t.from);
          case 2:
            return framework::prime::ReadValue(element, t.to);
          case 3:
            return framework::prime::ReadValue(element, t.cause);
          default:
            return tosk::Fail(tosk::Error("a transition has four elements"));
        }
      });
}

tosk::Status ReadValue(JsonIn v, ThingIn& out) {
  return framework::prime::ReadRecord(v, out, "thing", kThingFields);
}

// The file is fully parsed and built into a scratch model before anything is touched, so a failure
// leaves the current model as it was.
tosk::Status HistoryModel::DecodeJson(std::string_view json) {
  FileIn in;
  if (auto s = framework::prime::ParseValue(
          json,
          [&in](JsonIn v) { return framework::prime::ReadRecord(v, in, "file", kFileFields); });
      !s) {
    return tosk::Fail(tosk::Error::Wrapf(s.error(), "history: "));
  }
  HistoryModel scratch;
  Build(in, scratch);
  // texts and things are moved together because every id stored in a ThingHistory indexes into
  // this particular TextTable.
  texts = std::move(scratch.texts);
  things = std::move(scratch.things);
  return tosk::Ok();
}

std::string HistoryModel::EncodeJson() const {
  tosk::JsonWriter w;
  // This is only a capacity hint: about 420 bytes per thing plus a small header.
  w.Reserve(64 + things.size() * 420);
  w.BeginObject();
  // The version is always written as 1; the reader stores it, but Build does not consult it.
  w.Member("version", int64_t{1});
  w.Key("things");
  w.BeginArray();
  for (const auto& [id, h] : things) {
    w.BeginObject();
    w.Member("thing_id", id);
    w.Member("thing_address", h.thing_address);
    w.Member("adapter_name", texts.Text(h.adapter));
    w.Member("conn_status", texts.Text(h.Status()));
    w.Member("since", h.Since());
    w.Member("last_seen", h.LastSeen());
    w.Member("removed_at", h.removed_at);
    w.Member("last_reported", h.last_reported);
    w.Member("accounted", h.AccountedSeconds());
    w.Key("transitions");
    w.BeginArray();
    for (const Transition& t : h.Transitions()) {
      w.BeginArray();
      w.Int(t.at);
      w.String(texts.Text(t.from));
      w.String(texts.Text(t.to));
      w.String(CauseText(t.cause));
      w.EndArray();
    }
    w.EndArray();
    const ThingHistory::Buckets& b = h.RawBuckets();
    w.Member("hour", int64_t{b.hour});
    WriteInts(w, "hour_known", b.hour_known_s);
    WriteInts(w, "hour_up", b.hour_up_s);
    WriteInts(w, "hour_changes", b.hour_changes);
    w.Member("day", int64_t{b.day});
    WriteInts(w, "day_known", b.day_known_2s);
    WriteInts(w, "day_up", b.day_up_2s);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Text();
}

// Data shorter than two bytes, or data not starting with gzip's two magic bytes, is parsed as
// plain JSON.
tosk::Status HistoryFile::DecodeJson(std::string_view data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return model.DecodeJson(data);
  }
  // The limit bounds the decompressed text, so a small compressed file cannot expand without limit
  // in memory.
  tosk::MsgCompressor codec(kMaxFileText);
  auto text = codec.DecompressBinMsg(data);
  if (!text) return tosk::Fail(tosk::Error::Wrapf(text.error(), "history: "));
  return model.DecodeJson(*text);
}

// This returns the precompressed bytes and does not encode the model, so the owner must set bytes
// (through Compress) before each save.
tosk::Result<std::string> HistoryFile::EncodeJson() const { return bytes; }

tosk::Result<std::string> Compress(std::string_view json) {
  tosk::MsgCompressor codec;
  return codec.CompressBinMsg(json);
}

}  // namespace vardel::health

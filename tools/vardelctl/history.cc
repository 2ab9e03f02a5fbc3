/*
 * Builds the status-history query, reads the history report's JSON array into HistoryEntry values,
 * and formats those as a table, as ages or as STATUS FOR cells. ParseHistoryReport walks the
 * elements through ReadHistoryEntry and its field readers, and the first bad field ends the whole
 * parse. HistoryText and SetTimeInStatus are the two consumers of the parsed entries. Times keep
 * their received text beside the parsed instant, so FormatAge can fall back to the text.
 */
#include "tools/vardelctl/history.h"

#include <fmt/format.h>

#include <map>

#include "tools/vardelctl/json_walk.h"
#include "tools/vardelctl/text_table.h"
#include "tosk/json_reader.h"
#include "tosk/json_writer.h"

namespace vardelctl {
namespace {

namespace od = simdjson::ondemand;

// The JSON type of `v`; null is reported as such.
tosk::Result<od::json_type> HistoryValueType(od::value& v) {
  od::json_type type;
  // A failure to read the type becomes the JSON reader's own error, not a wrong-kind message.
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  return type;
}

tosk::Error HistoryWrongKind(std::size_t index, std::string_view key, std::string_view kind) {
  return tosk::Error(fmt::format("history report: entry {}: {} is not a {}", index, key, kind));
}

tosk::Status ReadHistoryTime(od::value& v, std::size_t index, std::string_view key,
                             ReportTime& out) {
  if (auto s = ReadStringOrNull(v, "history report", index, key, out.text); !s) return s;
  // An empty text means an unknown time and leaves `at` unset, as does text that does not parse as
  // strict RFC 3339; the text itself is kept either way.
  out.at =
      out.text.empty() ? std::nullopt : tosk::ParseRFC3339(out.text, tosk::TimeSyntax::kStrict);
  return tosk::Ok();
}

tosk::Status ReadHistoryShare(od::value& v, std::size_t index, std::string_view key,
                              std::optional<double>& out) {
  auto type = HistoryValueType(v);
  if (!type) return tosk::Fail(type.error());
  if (*type == od::json_type::null) {
    out.reset();
    return tosk::Ok();
  }
  double d = 0;
  // A number that cannot be read as a double is reported as the wrong kind, the same as a value
  // that is not a number.
  if (*type != od::json_type::number || v.get_double().get(d)) {
    return tosk::Fail(HistoryWrongKind(index, key, "number"));
  }
  out = d;
  return tosk::Ok();
}

tosk::Result<HistoryEntry> ReadHistoryEntry(od::value& v, std::size_t index) {
  od::object obj;
  if (v.get_object().get(obj)) {
    return tosk::Fail(fmt::format("history report: entry {} is not an object", index));
  }
  HistoryEntry e;
  // Each key is checked against the known names; keys matching none fall through to Ok, so
  // "transitions" and unknown keys are passed over.
  auto status = ForEachField(obj, [&](const std::string& name, od::value& value) -> tosk::Status {
    std::string* text = nullptr;
    if (name == "thing_id") text = &e.thing_id;
    if (name == "thing_address") text = &e.thing_address;
    if (name == "adapter_name") text = &e.adapter_name;
    if (name == "conn_status") text = &e.conn_status;
    if (text) return ReadStringOrNull(value, "history report", index, name, *text);
    if (name == "since") return ReadHistoryTime(value, index, name, e.since);
    if (name == "last_seen") return ReadHistoryTime(value, index, name, e.last_seen);
    if (name == "removed_at") return ReadHistoryTime(value, index, name, e.removed_at);
    if (name == "up_share_24h") return ReadHistoryShare(value, index, name, e.up_share_24h);
    if (name == "up_share_7d") return ReadHistoryShare(value, index, name, e.up_share_7d);
    if (name == "changes_24h" || name == "flapping") {
      auto type = HistoryValueType(value);
      if (!type) return tosk::Fail(type.error());
      // A null keeps the default: 0 changes, not flapping.
      if (*type == od::json_type::null) return tosk::Ok();
      if (name == "changes_24h" && value.get_int64().get(e.changes_24h)) {
        return tosk::Fail(HistoryWrongKind(index, name, "integer"));
      }
      if (name == "flapping" && value.get_bool().get(e.flapping)) {
        return tosk::Fail(HistoryWrongKind(index, name, "boolean"));
      }
    }
    return tosk::Ok();
  });
  if (!status) return tosk::Fail(status.error());
  return e;
}

// The entries by thing id.
std::map<std::string, const HistoryEntry*> ByThing(const std::vector<HistoryEntry>& entries) {
  std::map<std::string, const HistoryEntry*> m;
  // emplace keeps the first entry when a thing id repeats. The pointers refer into `entries`,
  // which must outlive the map.
  for (const auto& e : entries) m.emplace(e.thing_id, &e);
  return m;
}

}  // namespace

tosk::ToskMessage HistoryQuery(std::string_view thing_id) {
  std::string value = "{}";
  if (!thing_id.empty()) {
    // AppendJsonString writes the id as a quoted JSON string, so "pump-1" gives
    // {"thing_id":"pump-1"}.
    value = R"({"thing_id":)";
    tosk::AppendJsonString(value, thing_id);
    value += '}';
  }
  return tosk::NewObjectMessage(kHistoryQueryType, "vardel", tosk::RawJson{std::move(value)}, {},
                                {}, nullptr);
}

tosk::Result<std::vector<HistoryEntry>> ParseHistoryReport(std::string_view json) {
  std::vector<HistoryEntry> entries;
  auto status =
      ForEachElement(json, "history report", [&](od::value& v, std::size_t index) -> tosk::Status {
        // The first unreadable entry ends the parse with its error; no partial list is returned.
        auto entry = ReadHistoryEntry(v, index);
        if (!entry) return tosk::Fail(entry.error());
        entries.push_back(std::move(*entry));
        return tosk::Ok();
      });
  if (!status) return tosk::Fail(status.error());
  return entries;
}

std::string FormatElapsed(std::chrono::seconds d) {
  // Negative lengths, from a "since" later than `now`, are clamped to 0 seconds.
  const long long s = std::max<long long>(0, d.count());
  constexpr long long kMinute = 60, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (s < kMinute) return fmt::format("{} s", s);
  if (s < kHour) return fmt::format("{} min", s / kMinute);
  if (s < kDay) {
    // Below a day only hours and leftover minutes show: 7500 s gives 2 h and 300 s left, so "2 h 5
    // min".
    const long long minutes = s % kHour / kMinute;
    if (minutes == 0) return fmt::format("{} h", s / kHour);
    return fmt::format("{} h {} min", s / kHour, minutes);
  }
  // From a day up, leftover hours follow the days: 90000 s gives 1 d and 3600 s left, so "1 d 1
  // h".
  const long long hours = s % kDay / kHour;
  if (hours == 0) return fmt::format("{} d", s / kDay);
  return fmt::format("{} d {} h", s / kDay, hours);
}

std::string FormatAge(const ReportTime& at, const tosk::Time& now) {
  if (at.text.empty()) return "";
  // A time that did not parse is shown as its received text, not as an age.
  if (!at.at) return at.text;
  return FormatElapsed(std::chrono::duration_cast<std::chrono::seconds>(now.Sub(*at.at))) + " ago";
}

std::string FormatShare(std::optional<double> share) {
  if (!share) return "";
  // The share is a fraction, so 0.995 prints as "99.5%".
  return fmt::format("{:.1f}%", *share * 100.0);
}

std::string FormatHistoryTable(const std::vector<HistoryEntry>& entries, const tosk::Time& now) {
  std::vector<std::vector<std::string>> lines;
  lines.reserve(entries.size() + 1);
  // The heading row goes first; the reserve makes room for it and one line per entry.
  lines.push_back({"THING", "ADAPTER", "ADDRESS", "STATUS", "SINCE", "LAST SEEN", "UP 24H", "UP 7D",
                   "CHANGES 24H", "FLAPPING"});
  for (const auto& e : entries) {
    lines.push_back({TableCell(e.thing_id), TableCell(e.adapter_name), TableCell(e.thing_address),
                     TableCell(e.InDeviceList() ? std::string_view(e.conn_status) : "removed"),
                     TableCell(FormatAge(e.since, now)), TableCell(FormatAge(e.last_seen, now)),
                     TableCell(FormatShare(e.up_share_24h)), TableCell(FormatShare(e.up_share_7d)),
                     std::to_string(e.changes_24h), e.flapping ? "yes" : "no"});
  }
  return FormatColumns(lines);
}

tosk::Result<std::string> HistoryText(const tosk::ToskMessage& report, bool json,
                                      const tosk::Time& now) {
  const std::string& value = report.GetRawObjectValue();
  if (json) return (value.empty() ? std::string("null") : value) + "\n";
  // An empty value is parsed as "null", which reads as no entries and gives the sentence below.
  auto entries = ParseHistoryReport(value.empty() ? std::string_view("null") : value);
  if (!entries)
    return tosk::Fail(tosk::Error::Wrapf(entries.error(), "unreadable history report: "));
  if (entries->empty()) return std::string("no thing has a status history yet\n");
  return FormatHistoryTable(*entries, now);
}

void SetTimeInStatus(std::vector<StatusRow>& rows, const std::vector<HistoryEntry>& entries,
                     const tosk::Time& now) {
  const auto by_thing = ByThing(entries);
  for (auto& row : rows) {
    auto it = by_thing.find(row.thing);
    // Rows without an entry, or whose "since" did not parse, keep their current `in_status`.
    if (it == by_thing.end() || !it->second->since.at) continue;
    row.in_status = FormatElapsed(
        std::chrono::duration_cast<std::chrono::seconds>(now.Sub(*it->second->since.at)));
  }
}

}  // namespace vardelctl

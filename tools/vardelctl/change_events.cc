/*
 * Turns the value of a change report into ChangeEntry records, and those records into the text
 * `vardelctl events` prints. ParseChangeReport walks the top object for its "changes" array. For
 * each element, ReadChangeEntry checks that it is an object and keeps its compacted text, and a
 * second decode of that text feeds ReadChangeMembers, which fills the shown fields.
 * ChangeEventText filters messages by type and joins, per entry, either FormatChangeLine's line or
 * the compact text.
 */
#include "tools/vardelctl/change_events.h"

#include <fmt/format.h>

#include "tools/vardelctl/json_walk.h"
#include "tools/vardelctl/status_table.h"
#include "tools/vardelctl/text_table.h"
#include "tosk/json_reader.h"

namespace vardelctl {
namespace {

namespace od = simdjson::ondemand;

// The JSON text without white space outside strings (inside a string JSON
// allows no raw white space but the space itself, which is kept there).
std::string CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // These two flags track whether the scan is inside a string. A backslash there sets `escaped`,
  // so the next character, even a quote, never ends the string: `{ "a" : "x\" y" }` becomes
  // `{"a":"x\" y"}`.
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// The entry's compact JSON text (its members are read from that text).
tosk::Result<ChangeEntry> ReadChangeEntry(od::value& v, std::size_t index) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  // An element that is not an object fails the whole report rather than being skipped.
  if (type != od::json_type::object) {
    return tosk::Fail(fmt::format("change report: entry {} is not an object", index));
  }
  std::string_view raw;
  if (auto err = tosk::RawJsonText(v).get(raw); err) return tosk::Fail(tosk::JsonError(err));
  ChangeEntry e;
  // The members are not read here; ParseChangeReport decodes this compact text again and hands its
  // object to ReadChangeMembers.
  e.json = CompactJson(raw);
  return e;
}

// Reads the members of the object `obj` into `e`.
tosk::Status ReadChangeMembers(od::object& obj, std::size_t index, ChangeEntry& e) {
  return ForEachField(obj, [&](const std::string& name, od::value& value) -> tosk::Status {
    // Each string key maps to the field it fills. A key named nowhere below leaves `text` null and
    // reaches the final Ok, so unknown keys are passed over.
    std::string* text = nullptr;
    if (name == "thing_id") text = &e.thing_id;
    if (name == "thing_address") text = &e.thing_address;
    if (name == "adapter_name") text = &e.adapter_name;
    if (name == "conn_status") text = &e.conn_status;
    if (name == "previous_conn_status") text = &e.previous_conn_status;
    if (name == "changed_at") text = &e.changed_at;
    if (name == "cause") text = &e.cause;
    if (text) return ReadStringOrNull(value, "change report", index, name, *text);
    if (name == "operationability") {
      auto sleep = OperationabilityHoldsSleep(value);
      if (!sleep) return tosk::Fail(sleep.error());
      e.asleep = *sleep;
    } else if (name == "flapping") {
      od::json_type type;
      if (auto err = value.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
      // A null "flapping" keeps false. For any other value that is not a boolean, get_bool's error
      // code is non-zero, and that fails the entry.
      if (type != od::json_type::null && value.get_bool().get(e.flapping)) {
        return tosk::Fail(fmt::format("change report: entry {}: flapping is not a boolean", index));
      }
    }
    return tosk::Ok();
  });
}

std::string ShownStatus(std::string_view status, bool asleep) {
  // Only the current status can get " (asleep)", because FormatChangeLine passes false for the
  // previous one, as in "DOWN -> UP (asleep)".
  std::string s = status.empty() ? "none" : TableCell(status);
  if (asleep) s += " (asleep)";
  return s;
}

}  // namespace

tosk::Result<std::vector<ChangeEntry>> ParseChangeReport(std::string_view json) {
  std::vector<ChangeEntry> entries;
  auto status = tosk::DecodeJson(json, [&](od::document& doc) -> tosk::Status {
    od::object top;
    if (doc.get_object().get(top)) return tosk::Fail("change report: not an object");
    bool found = false;
    auto status = ForEachField(top, [&](const std::string& name, od::value& value) -> tosk::Status {
      // Only the first "changes" member is read; a repeated one and every other top-level key are
      // passed over. One that is not an array gets the same message as a missing one, which the
      // check after the walk reports.
      if (name != "changes" || found) return tosk::Ok();
      found = true;
      od::array arr;
      if (value.get_array().get(arr)) return tosk::Fail(R"(change report: no "changes" list)");
      return ForEachElement(arr, [&](od::value& v, std::size_t index) -> tosk::Status {
        auto entry = ReadChangeEntry(v, index);
        if (!entry) return tosk::Fail(entry.error());
        // The members from the entry's own text.
        auto members = tosk::DecodeJson(entry->json, [&](od::document& one) -> tosk::Status {
          od::object obj;
          if (auto err = one.get_object().get(obj); err) return tosk::Fail(tosk::JsonError(err));
          return ReadChangeMembers(obj, index, *entry);
        });
        // The first failing entry stops the walk and fails the report as a whole, so no partial
        // list is returned. An empty array gives an empty vector.
        if (!members) return tosk::Fail(members.error());
        entries.push_back(std::move(*entry));
        return tosk::Ok();
      });
    });
    if (!status) return status;
    if (!found) return tosk::Fail(R"(change report: no "changes" list)");
    return tosk::Ok();
  });
  if (!status) return tosk::Fail(status.error());
  return entries;
}

std::string FormatChangeLine(const ChangeEntry& e, const ZoneOffset& offset) {
  std::string when = TableCell(e.changed_at);
  // Only a strictly valid RFC 3339 time is reformatted, and seconds are the last field kept. With
  // offset 0, "2026-12-18T00:59:01.250Z" becomes "2026-12-18 00:59:01".
  if (auto t = tosk::ParseRFC3339(e.changed_at, tosk::TimeSyntax::kStrict)) {
    // The offset is asked for at the event's own instant, so each time is shown with the offset in
    // force then.
    const auto c = t->WithOffset(offset(t->TimePoint())).ToCivil();
    when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  }
  std::string where = TableCell(e.adapter_name) + " " + TableCell(e.thing_address);
  std::string line = fmt::format("{}  thing {} ({})  {} -> {}  {}", when, TableCell(e.thing_id),
                                 where, ShownStatus(e.previous_conn_status, false),
                                 ShownStatus(e.conn_status, e.asleep), TableCell(e.cause));
  if (e.flapping) line += "  flapping";
  return line;
}

tosk::Result<std::string> ChangeEventText(const tosk::ToskMessage* message, bool json,
                                          const ZoneOffset& offset) {
  if (message == nullptr || message->type.empty()) return tosk::Fail("not a TOSK message");
  // A message of another type is no error: it yields empty text, so nothing is printed for it, as
  // for a report with no entries.
  if (message->type != kChangeReportType) return std::string();
  auto entries = ParseChangeReport(message->GetRawObjectValue());
  if (!entries) {
    return tosk::Fail(tosk::Error::Wrapf(entries.error(), "unreadable change report: "));
  }
  std::string out;
  for (const auto& e : *entries) {
    out += json ? e.json : FormatChangeLine(e, offset);
    out += '\n';
  }
  return out;
}

}  // namespace vardelctl

/*
 * Parses the service's status report, a JSON list of objects or null, into StatusRow values and
 * lays them out as a text table. ParseStatusReport walks the list with ForEachElement. ReadRow
 * fills each row's string cells through ForEachField and ReadStringOrNull, and folds a sleep flag
 * taken from "operationability" into the status text. FormatStatusTable puts a header line before
 * one line per row and hands them to FormatColumns.
 */
#include "tools/vardelctl/status_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "tools/vardelctl/json_walk.h"
#include "tools/vardelctl/text_table.h"
#include "tosk/json_reader.h"

namespace vardelctl {
namespace {

namespace od = simdjson::ondemand;

}  // namespace

tosk::Result<bool> OperationabilityHoldsSleep(od::value& v) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  // Any value other than an array, null included, means no sleep flag rather than an error.
  if (type != od::json_type::array) return false;
  od::array arr;
  if (auto err = v.get_array().get(arr); err) return tosk::Fail(tosk::JsonError(err));
  bool sleep = false;
  for (auto element : arr) {
    od::value e;
    if (auto err = std::move(element).get(e); err) return tosk::Fail(tosk::JsonError(err));
    std::string_view s;
    // Non-string elements are skipped without an error, and the loop reads every element before
    // answering, so one "sleep" anywhere in the list is enough.
    if (!e.get_string().get(s) && s == "sleep") sleep = true;
  }
  return sleep;
}

namespace {

tosk::Result<StatusRow> ReadRow(od::value& v, std::size_t index) {
  od::object obj;
  // Any non-object entry, null included, fails the whole report with its index.
  if (v.get_object().get(obj)) {
    return tosk::Fail(fmt::format("status report: entry {} is not an object", index));
  }
  StatusRow row;
  bool asleep = false;
  auto status = ForEachField(obj, [&](const std::string& name, od::value& value) -> tosk::Status {
    std::string* cell = nullptr;
    if (name == "thing_id") cell = &row.thing;
    if (name == "adapter_name") cell = &row.adapter;
    if (name == "thing_address") cell = &row.address;
    if (name == "conn_status") cell = &row.status;
    if (name == "conn_quality") cell = &row.quality;
    if (name == "power_source") cell = &row.power_source;
    // Keys outside this list leave cell null and, apart from "operationability", their values
    // unread, which ForEachField passes over.
    if (cell) return ReadStringOrNull(value, "status report", index, name, *cell);
    if (name == "operationability") {
      auto sleep = OperationabilityHoldsSleep(value);
      if (!sleep) return tosk::Fail(sleep.error());
      asleep = *sleep;
    }
    return tosk::Ok();
  });
  if (!status) return tosk::Fail(status.error());
  // The flag is applied after all fields are read, so the order of "operationability" and
  // "conn_status" does not matter: "UP" becomes "UP (asleep)" and an empty status becomes
  // "asleep".
  if (asleep) row.status += row.status.empty() ? "asleep" : " (asleep)";
  return row;
}

}  // namespace

tosk::Result<std::vector<StatusRow>> ParseStatusReport(std::string_view json) {
  std::vector<StatusRow> rows;
  auto status =
      ForEachElement(json, "status report", [&](od::value& v, std::size_t index) -> tosk::Status {
        auto row = ReadRow(v, index);
        if (!row) return tosk::Fail(row.error());
        rows.push_back(std::move(*row));
        return tosk::Ok();
      });
  if (!status) return tosk::Fail(status.error());
  return rows;
}

std::string FormatStatusTable(const std::vector<StatusRow>& rows) {
  std::vector<std::vector<std::string>> lines;
  // The table has one header line plus one line per row.
  lines.reserve(rows.size() + 1);
  lines.push_back(
      {"THING", "ADAPTER", "ADDRESS", "STATUS", "QUALITY", "POWER SOURCE", "STATUS FOR"});
  for (const auto& r : rows) {
    lines.push_back({TableCell(r.thing), TableCell(r.adapter), TableCell(r.address),
                     TableCell(r.status), TableCell(r.quality), TableCell(r.power_source),
                     TableCell(r.in_status)});
  }
  return FormatColumns(lines);
}

}  // namespace vardelctl

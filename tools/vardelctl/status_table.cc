#include "tools/vardelctl/status_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "tools/vardelctl/text_table.h"
#include "tosk/json_reader.h"

namespace vardelctl {
namespace {

namespace od = simdjson::ondemand;

// Reads a shown string member; null gives an empty cell.
tosk::Status ReadCell(od::value& v, std::size_t index, std::string_view key, std::string& out) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  if (type == od::json_type::null) return tosk::Ok();
  std::string_view s;
  if (type != od::json_type::string || v.get_string().get(s)) {
    return tosk::Fail(fmt::format("status report: entry {}: {} is not a string", index, key));
  }
  out = std::string(s);
  return tosk::Ok();
}

}  // namespace

tosk::Result<bool> OperationabilityHoldsSleep(od::value& v) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  if (type != od::json_type::array) return false;
  od::array arr;
  if (auto err = v.get_array().get(arr); err) return tosk::Fail(tosk::JsonError(err));
  bool sleep = false;
  for (auto element : arr) {
    od::value e;
    if (auto err = std::move(element).get(e); err) return tosk::Fail(tosk::JsonError(err));
    std::string_view s;
    if (!e.get_string().get(s) && s == "sleep") sleep = true;
  }
  return sleep;
}

namespace {

tosk::Result<StatusRow> ReadRow(od::value& v, std::size_t index) {
  od::object obj;
  if (v.get_object().get(obj)) {
    return tosk::Fail(fmt::format("status report: entry {} is not an object", index));
  }
  StatusRow row;
  bool asleep = false;
  for (auto member : obj) {
    od::field field;
    if (auto err = std::move(member).get(field); err) return tosk::Fail(tosk::JsonError(err));
    std::string_view key;
    if (auto err = field.unescaped_key().get(key); err) return tosk::Fail(tosk::JsonError(err));
    // The key's text lives in the parser's buffer until the next string is
    // read; keep a copy for the error text.
    const std::string name(key);
    od::value value = field.value();
    std::string* cell = nullptr;
    if (name == "thing_id") cell = &row.thing;
    if (name == "adapter_name") cell = &row.adapter;
    if (name == "thing_address") cell = &row.address;
    if (name == "conn_status") cell = &row.status;
    if (name == "conn_quality") cell = &row.quality;
    if (name == "power_source") cell = &row.power_source;
    if (cell) {
      if (auto s = ReadCell(value, index, name, *cell); !s) return tosk::Fail(s.error());
    } else if (name == "operationability") {
      auto sleep = OperationabilityHoldsSleep(value);
      if (!sleep) return tosk::Fail(sleep.error());
      asleep = *sleep;
    }
  }
  if (asleep) row.status += row.status.empty() ? "asleep" : " (asleep)";
  return row;
}

}  // namespace

tosk::Result<std::vector<StatusRow>> ParseStatusReport(std::string_view json) {
  std::vector<StatusRow> rows;
  auto status = tosk::DecodeJson(json, [&](od::document& doc) -> tosk::Status {
    od::json_type type;
    if (auto err = doc.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
    if (type == od::json_type::null) return tosk::Ok();
    if (type != od::json_type::array) return tosk::Fail("status report: not an array");
    od::array arr;
    if (auto err = doc.get_array().get(arr); err) return tosk::Fail(tosk::JsonError(err));
    std::size_t index = 0;
    for (auto element : arr) {
      od::value v;
      if (auto err = std::move(element).get(v); err) return tosk::Fail(tosk::JsonError(err));
      auto row = ReadRow(v, index++);
      if (!row) return tosk::Fail(row.error());
      rows.push_back(std::move(*row));
    }
    return tosk::Ok();
  });
  if (!status) return tosk::Fail(status.error());
  return rows;
}

std::string FormatStatusTable(const std::vector<StatusRow>& rows) {
  std::vector<std::vector<std::string>> lines;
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

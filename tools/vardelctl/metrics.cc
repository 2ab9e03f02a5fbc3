/*
 * Renders a history report as Prometheus text, one gauge family after another. Only the entries
 * that InDeviceList accepts are kept, in the report's order. AppendFamily opens each family, and
 * the per-thing families share the labels built by ThingLabels. All label values pass through
 * EscapeLabelValue. WriteFileAtomically lets a caller publish the text by writing a temporary file
 * and renaming it over the target.
 */
#include "tools/vardelctl/metrics.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace vardelctl {
namespace {

void AppendFamily(std::string& out, std::string_view name, std::string_view help) {
  // The TYPE line always says gauge, which holds for every family written here.
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

// The labels of a thing's samples.
std::string ThingLabels(const HistoryEntry& e) {
  return fmt::format(R"({{thing_id="{}",adapter="{}",address="{}"}})", EscapeLabelValue(e.thing_id),
                     EscapeLabelValue(e.adapter_name), EscapeLabelValue(e.thing_address));
}

// A sample value: the shortest text that reads back to the same number.
std::string SampleValue(double v) { return fmt::format("{}", v); }

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  // Reserving the input size covers text with nothing to escape; each escaped character adds one
  // byte more.
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatMetrics(const std::vector<HistoryEntry>& all) {
  std::vector<const HistoryEntry*> things;
  for (const auto& e : all) {
    if (e.InDeviceList()) things.push_back(&e);
  }
  std::string out;

  std::map<std::pair<std::string, std::string>, int> counts;
  for (const auto* e : things) {
    // The std::map keyed on (adapter, status) makes the lines come out sorted by adapter, then
    // status. An empty status counts as "unknown": two things of adapter "a" with statuses "" and
    // "UP" give the lines for ("a","UP") and ("a","unknown"), each with count 1.
    ++counts[{e->adapter_name, e->conn_status.empty() ? "unknown" : e->conn_status}];
  }
  AppendFamily(out, "vardel_things", "Things in the device list by adapter and status.");
  for (const auto& [key, n] : counts) {
    out += fmt::format("vardel_things{{adapter=\"{}\",status=\"{}\"}} {}\n",
                       EscapeLabelValue(key.first), EscapeLabelValue(key.second), n);
  }

  AppendFamily(out, "vardel_thing_up", "1 when the thing's last known status is UP, else 0.");
  for (const auto* e : things) {
    out += fmt::format("vardel_thing_up{} {}\n", ThingLabels(*e), e->conn_status == "UP" ? 1 : 0);
  }

  AppendFamily(out, "vardel_thing_last_seen_timestamp_seconds",
               "Unix time of the last report that named the thing.");
  for (const auto* e : things) {
    // Things never seen, or seen at a negative Unix time, get no sample. Otherwise 100 s and
    // 5000000 ns print as "100.005", because the {:03} pads the milliseconds to three digits.
    if (!e->last_seen.at || e->last_seen.at->UnixSeconds() < 0) continue;
    // Seconds with the milliseconds the service writes, without the
    // rounding of a floating-point sum.
    out += fmt::format("vardel_thing_last_seen_timestamp_seconds{} {}.{:03}\n", ThingLabels(*e),
                       e->last_seen.at->UnixSeconds(), e->last_seen.at->Nanoseconds() / 1000000);
  }

  AppendFamily(out, "vardel_thing_changes_24h", "Status changes of the thing in the last 24 h.");
  for (const auto* e : things) {
    out += fmt::format("vardel_thing_changes_24h{} {}\n", ThingLabels(*e), e->changes_24h);
  }

  AppendFamily(out, "vardel_thing_flapping",
               "1 when the thing changed its status 6 or more times in the last hour, else 0.");
  for (const auto* e : things) {
    out += fmt::format("vardel_thing_flapping{} {}\n", ThingLabels(*e), e->flapping ? 1 : 0);
  }

  // The two share families differ only in name, window text and the member read, so a pointer to
  // member picks the field for each.
  for (const auto& [name, window, share] :
       {std::tuple{"vardel_thing_up_share_24h", "24 h", &HistoryEntry::up_share_24h},
        std::tuple{"vardel_thing_up_share_7d", "7 days", &HistoryEntry::up_share_7d}}) {
    AppendFamily(
        out, name,
        fmt::format("Share of the known time of the last {} the thing was UP (0 to 1).", window));
    for (const auto* e : things) {
      const std::optional<double>& v = e->*share;
      // A null share writes no sample, but the family's HELP and TYPE lines are already written.
      if (!v) continue;
      out += fmt::format("{}{} {}\n", name, ThingLabels(*e), SampleValue(*v));
    }
  }
  return out;
}

tosk::Status WriteFileAtomically(framework::storage::FileSystem& fs, const std::string& path,
                                 std::string_view content, std::string_view suffix) {
  // The temporary file sits beside path, so the rename stays within one directory.
  const std::string temp = fmt::format("{}.tmp.{}", path, suffix);
  if (auto s = fs.WriteFile(temp, content, 0644); !s) {
    (void)fs.Remove(temp);
    return s;
  }
  if (auto s = fs.Rename(temp, path); !s) {
    (void)fs.Remove(temp);
    return s;
  }
  const auto slash = path.rfind('/');
  // The containing directory is synced after the rename: "a/b" gives "a", "/x" gives "/" and a
  // bare name gives ".". Nothing is checked after the sync, so success follows from the rename
  // alone.
  fs.SyncDir(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
  return tosk::Ok();
}

}  // namespace vardelctl

// Fuzzes the readers of the adapters' connectivity reports: the report of one
// node and the report of all nodes.
//
// Checks: a failure has a text; a report that reads alone from JSON text
// reads the same as the only element of a list; each report read makes
// a status with a quality and a type, "SLEEP" turned into "UP" plus "sleep";
// and the status report written from that status is valid JSON that reads
// back as a report with the status's values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/prime/json_value.h"
#include "fuzz/check.h"
#include "fuzz/json_text.h"
#include "src/internal/vardel/model.h"

namespace {

using vardel::ConnectivityReport;

void CheckStatusOf(const ConnectivityReport& r) {
  const vardel::ThingStatus s = vardel::ThingStatusFromConnectivityReport(r);
  FUZZ_CHECK(!s.connection_quality.empty());
  FUZZ_CHECK(!s.connection_type.empty());
  FUZZ_CHECK(s.power_source == r.power_source);
  if (r.details.status == vardel::kConnectionStatusSleep) {
    FUZZ_CHECK(s.connection_status == vardel::kConnectionStatusUp);
    FUZZ_CHECK(s.operationability.size() == r.details.operationability.size() + 1);
    FUZZ_CHECK(s.operationability.back() == vardel::kOperationabilitySleep);
  } else {
    FUZZ_CHECK(s.connection_status == r.details.status);
    FUZZ_CHECK(s.operationability == r.details.operationability);
  }

  // The status report entry: valid JSON, and its values read back.
  const vardel::ThingReport entry{.thing_id = "7",
                                  .thing_address = r.address,
                                  .device_ids = {"1", "2"},
                                  .adapter_name = "zw",
                                  .adapter_service = "zwave-ad",
                                  .status = s};
  const std::string json = vardel::ThingReportsToJson({entry});
  FUZZ_CHECK(framework::prime::JsonValue::Parse(json).has_value());
  auto back = vardel::ParseConnectivityReports(json);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->size() == 1);
  const ConnectivityReport& b = back->front();
  FUZZ_CHECK(b.power_source == s.power_source);
  FUZZ_CHECK(b.wakeup_interval == s.wakeup_interval);
  FUZZ_CHECK(b.comm_tech == s.communication_technology);
  FUZZ_CHECK(b.details.conn_quality == s.connection_quality);
  FUZZ_CHECK(b.details.conn_type == s.connection_type);
  FUZZ_CHECK(b.details.operationability == s.operationability);
  FUZZ_CHECK(b.details.status.empty());  // the entry has "conn_status", not "status"
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Members that name no field are skipped unread, so text that is not JSON
  // may read; the list is compared on JSON text only.
  const std::optional<bool> is_json = fuzz::IsJsonText(text);

  // The report of one node.
  auto one = vardel::ParseConnectivityReport(text);
  FUZZ_CHECK_ERROR_TEXT(one);
  if (one && is_json == true) {
    auto as_list = vardel::ParseConnectivityReports("[" + std::string(text) + "]");
    FUZZ_CHECK(as_list.has_value());
    FUZZ_CHECK(as_list->size() == (one->has_value() ? 1u : 0u));
    if (one->has_value()) {
      FUZZ_CHECK(as_list->front() == **one);
      CheckStatusOf(**one);
    }
  }

  // The report of all nodes.
  auto all = vardel::ParseConnectivityReports(text);
  FUZZ_CHECK_ERROR_TEXT(all);
  if (all) {
    for (const ConnectivityReport& r : *all) CheckStatusOf(r);
  }
  return 0;
}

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
  const vardel::ThingStatus s = vardel::thingStatusFromConnectivityReport(r);
  FUZZ_CHECK(!s.ConnectionQuality.empty());
  FUZZ_CHECK(!s.ConnectionType.empty());
  FUZZ_CHECK(s.PowerSource == r.PowerSource);
  if (r.Details.Status == vardel::kConnectionStatusSleep) {
    FUZZ_CHECK(s.ConnectionStatus == vardel::kConnectionStatusUp);
    FUZZ_CHECK(s.Operationability.size() == r.Details.Operationability.size() + 1);
    FUZZ_CHECK(s.Operationability.back() == vardel::kOperationabilitySleep);
  } else {
    FUZZ_CHECK(s.ConnectionStatus == r.Details.Status);
    FUZZ_CHECK(s.Operationability == r.Details.Operationability);
  }

  // The status report entry: valid JSON, and its values read back.
  const vardel::ThingReport entry{.ThingID = "7",
                                  .ThingAddress = r.Address,
                                  .DeviceIDs = {"1", "2"},
                                  .AdapterName = "zw",
                                  .AdapterService = "zwave-ad",
                                  .Status = s};
  const std::string json = vardel::ThingReportsToJson({entry});
  FUZZ_CHECK(framework::prime::JsonValue::Parse(json).has_value());
  auto back = vardel::ParseConnectivityReports(json);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->size() == 1);
  const ConnectivityReport& b = back->front();
  FUZZ_CHECK(b.PowerSource == s.PowerSource);
  FUZZ_CHECK(b.WakeupInterval == s.WakeupInterval);
  FUZZ_CHECK(b.CommTech == s.CommunicationTechnology);
  FUZZ_CHECK(b.Details.ConnQuality == s.ConnectionQuality);
  FUZZ_CHECK(b.Details.ConnType == s.ConnectionType);
  FUZZ_CHECK(b.Details.Operationability == s.Operationability);
  FUZZ_CHECK(b.Details.Status.empty());  // the entry has "conn_status", not "status"
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Members that name no field are skipped unread, so text that is not JSON
  // may read; the list is compared on JSON text only.
  const std::optional<bool> isJson = fuzz::IsJsonText(text);

  // The report of one node.
  auto one = vardel::ParseConnectivityReport(text);
  FUZZ_CHECK_ERROR_TEXT(one);
  if (one && isJson == true) {
    auto asList = vardel::ParseConnectivityReports("[" + std::string(text) + "]");
    FUZZ_CHECK(asList.has_value());
    FUZZ_CHECK(asList->size() == (one->has_value() ? 1u : 0u));
    if (one->has_value()) {
      FUZZ_CHECK(asList->front() == **one);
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

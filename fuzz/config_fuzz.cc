// Fuzzes the reader of the settings file (config.json), which is also what a
// peer's settings changes end up in.
//
// Checks: only JSON text reads; a failure has a "json: " text (or says the text
// ended) and leaves the record as it was; reading the same text twice gives
// what reading it once gave; the record read writes to text that a fresh record
// reads to the same record (compared by their written texts), and the
// directories are never read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/json_text.h"
#include "src/internal/config/config.h"

namespace {

vardel::config::Config Filled() {
  vardel::config::Config c;
  c.WorkDir = "/var/lib/vardel";
  c.ConfigDir = "/etc/vardel";
  c.MQTTServerURI = "tcp://127.0.0.1:1883";
  c.MQTTUsername = "user";
  c.MQTTPassword = "s3cret";
  c.MQTTClientIDPrefix = "vardel";
  c.LogLevel = "info";
  c.LogFormat = "text";
  c.ConfiguredAt = "2024-05-01T12:00:00+02:00";
  c.GhostDetection.OstrelDelay = "5s";
  c.GhostDetection.Workers = 2;
  c.GhostDetection.InitialBackoff = "10s";
  c.GhostDetection.RepeatedBackoff = "15m0s";
  c.GhostDetection.FinalBackoff = "24h0m0s";
  c.PrimeIntegrityCheckInterval = "24h0m0s";
  c.AdapterIntegrityCheckInterval = "12h0m0s";
  c.AdapterPollingInterval = "3m0s";
  c.MQTTRouterBufferSize = 100;
  return c;
}

std::string Written(const vardel::config::Config& c) {
  auto json = c.EncodeJson();
  FUZZ_CHECK(json.has_value());  // never fails for this record
  return *json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vardel::config::Config base = Filled();
  const std::string baseText = Written(base);

  vardel::config::Config c = base;
  auto s = c.DecodeJson(text);
  FUZZ_CHECK(c.WorkDir == base.WorkDir && c.ConfigDir == base.ConfigDir);
  if (!s) {
    const std::string& what = s.error().What();
    FUZZ_CHECK(what.starts_with("json: ") || what == "unexpected end of JSON input");
    FUZZ_CHECK(Written(c) == baseText);
    return 0;
  }
  FUZZ_CHECK(fuzz::IsJsonText(text) != false);  // only JSON text reads
  const std::string once = Written(c);

  vardel::config::Config twice = c;
  FUZZ_CHECK(twice.DecodeJson(text).has_value());
  FUZZ_CHECK(Written(twice) == once);

  // Every member is written, so a fresh record reads back the same values.
  vardel::config::Config fresh;
  auto back = fresh.DecodeJson(once);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(Written(fresh) == once);
  FUZZ_CHECK(static_cast<const framework::config::Default&>(fresh) ==
             static_cast<const framework::config::Default&>(c));
  FUZZ_CHECK(fresh.GhostDetection == c.GhostDetection);
  return 0;
}

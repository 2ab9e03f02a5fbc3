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
  c.work_dir = "/var/lib/vardel";
  c.config_dir = "/etc/vardel";
  c.mqtt_server_uri = "tcp://127.0.0.1:1883";
  c.mqtt_username = "user";
  c.mqtt_password = "s3cret";
  c.mqtt_client_id_prefix = "vardel";
  c.log_level = "info";
  c.log_format = "text";
  c.configured_at = "2024-05-01T12:00:00+02:00";
  c.ghost_detection.ostrel_delay = "5s";
  c.ghost_detection.workers = 2;
  c.ghost_detection.initial_backoff = "10s";
  c.ghost_detection.repeated_backoff = "15m0s";
  c.ghost_detection.final_backoff = "24h0m0s";
  c.prime_integrity_check_interval = "24h0m0s";
  c.adapter_integrity_check_interval = "12h0m0s";
  c.adapter_polling_interval = "3m0s";
  c.mqtt_router_buffer_size = 100;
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
  const std::string base_text = Written(base);

  vardel::config::Config c = base;
  auto s = c.DecodeJson(text);
  FUZZ_CHECK(c.work_dir == base.work_dir && c.config_dir == base.config_dir);
  if (!s) {
    const std::string& what = s.error().What();
    FUZZ_CHECK(what.starts_with("json: ") || what == "unexpected end of JSON input");
    FUZZ_CHECK(Written(c) == base_text);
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
  FUZZ_CHECK(fresh.ghost_detection == c.ghost_detection);
  return 0;
}

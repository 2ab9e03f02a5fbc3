// Config: the service's settings record, kept in "config.json".
//
// The file holds one object: the framework's common settings first
// ("mqtt_server_uri" ... "configured_at", see framework/config/config.h),
// then "ghost_detection" (a nested object, see ghost_detection.h),
// "prime_integrity_check_interval", "adapter_integrity_check_interval",
// "adapter_polling_interval" (duration text) and "mqtt_router_buffer_size"
// (32-bit integer). Every member is written, also when empty or zero.
// WorkDir and config_dir are never written or read.
//
// Reading: a key is matched exactly first, then without regard to letter
// case; other keys are ignored; a missing key or null keeps the field's
// value. A value of the wrong JSON kind, or an integer with a fraction or
// beyond 32 bits, fails the decoding, which then leaves the record unchanged.
//
// Thread safety: a plain value; the configuration Service guards its copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/config/config.h"
#include "framework/storage/storage.h"
#include "src/internal/config/ghost_detection.h"
#include "tosk/error.h"

namespace vardel::config {

struct Config : framework::config::Default, framework::storage::Record {
  // The working directory; set at construction, never stored.
  std::string work_dir;
  // The configuration directory; set at construction, never stored.
  std::string config_dir;

  config::GhostDetection ghost_detection;
  std::string prime_integrity_check_interval;
  std::string adapter_integrity_check_interval;
  std::string adapter_polling_interval;
  int32_t mqtt_router_buffer_size = 0;

  // Errors: the reader's text for malformed JSON ("json: ..."), or
  // "json: cannot unmarshal <kind> into field Config.<key> of type <type>".
  tosk::Status DecodeJson(std::string_view json) override;

  // Never fails for this record; the result type is the storage's.
  tosk::Result<std::string> EncodeJson() const override;
};

}  // namespace vardel::config

/*
 * Tests the JSON round trip of Config against a fixed sample. Sample fills every member, including
 * the two directories that must never be stored, and kSampleJson is the exact tab-indented text
 * its encoding should produce. ExpectSameStored compares only stored members, so tests can check
 * separately that decoding leaves the directories alone. Further tests cover empty records,
 * case-insensitive and unknown keys, failed decodes that must leave the record unchanged, and the
 * shipped defaults file.
 */
#include "src/internal/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vardel::config {
namespace {

Config Sample() {
  Config c;
  c.work_dir = "/var/lib/vardel";
  c.config_dir = "/etc/vardel";
  c.mqtt_server_uri = "tcp://127.0.0.1:1883";
  c.mqtt_username = "user";
  // The embedded quote checks escaping: kSampleJson expects it written with a backslash before it.
  c.mqtt_password = "pass\"word";
  c.mqtt_client_id_prefix = "vardel";
  c.info_file = "/tmp/info";
  c.log_file = "/var/log/vardel.log";
  c.log_level = "debug";
  c.log_format = "json";
  c.configured_at = "2024-05-01T12:00:00+02:00";
  c.ghost_detection.ostrel_delay = "5s";
  c.ghost_detection.workers = 2;
  c.ghost_detection.initial_backoff = "10s";
  c.ghost_detection.repeated_backoff = "15m0s";
  c.ghost_detection.final_backoff = "24h0m0s";
  c.prime_integrity_check_interval = "24h0m0s";
  c.adapter_integrity_check_interval = "12h0m0s";
  c.adapter_polling_interval = "3m0s";
  // A negative value checks that signed 32-bit integers survive the round trip.
  c.mqtt_router_buffer_size = -1;
  return c;
}

// Key names come from the framework's field table, so the username and password appear as
// mqtt_server_username and mqtt_server_password rather than under the member names.
const char kSampleJson[] =
    "{\n"
    "\t\"mqtt_server_uri\": \"tcp://127.0.0.1:1883\",\n"
    "\t\"mqtt_server_username\": \"user\",\n"
    "\t\"mqtt_server_password\": \"pass\\\"word\",\n"
    "\t\"mqtt_client_id_prefix\": \"vardel\",\n"
    "\t\"info_file\": \"/tmp/info\",\n"
    "\t\"log_file\": \"/var/log/vardel.log\",\n"
    "\t\"log_level\": \"debug\",\n"
    "\t\"log_format\": \"json\",\n"
    "\t\"configured_at\": \"2024-05-01T12:00:00+02:00\",\n"
    "\t\"ghost_detection\": {\n"
    "\t\t\"ostrel_delay\": \"5s\",\n"
    "\t\t\"workers\": 2,\n"
    "\t\t\"initial_backoff\": \"10s\",\n"
    "\t\t\"repeated_backoff\": \"15m0s\",\n"
    "\t\t\"final_backoff\": \"24h0m0s\"\n"
    "\t},\n"
    "\t\"prime_integrity_check_interval\": \"24h0m0s\",\n"
    "\t\"adapter_integrity_check_interval\": \"12h0m0s\",\n"
    "\t\"adapter_polling_interval\": \"3m0s\",\n"
    "\t\"mqtt_router_buffer_size\": -1\n"
    "}";

// Every stored member of two records, for comparisons.
void ExpectSameStored(const Config& a, const Config& b) {
  // Casting to the framework base compares the common settings with that type's own equality and
  // leaves out the directories held only by Config.
  EXPECT_EQ(static_cast<const framework::config::Default&>(a),
            static_cast<const framework::config::Default&>(b));
  EXPECT_EQ(a.ghost_detection, b.ghost_detection);
  EXPECT_EQ(a.prime_integrity_check_interval, b.prime_integrity_check_interval);
  EXPECT_EQ(a.adapter_integrity_check_interval, b.adapter_integrity_check_interval);
  EXPECT_EQ(a.adapter_polling_interval, b.adapter_polling_interval);
  EXPECT_EQ(a.mqtt_router_buffer_size, b.mqtt_router_buffer_size);
}

TEST(ConfigTest, EncodesEveryMemberInOrderWithoutDirectories) {
  auto text = Sample().EncodeJson();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kSampleJson);
  // Both directories are set in Sample, so their absence here shows they are not encoded.
  EXPECT_EQ(text->find("/var/lib/vardel"), std::string::npos);
  EXPECT_EQ(text->find("/etc/vardel"), std::string::npos);
}

TEST(ConfigTest, EncodesEmptyMembers) {
  auto text = Config().EncodeJson();
  ASSERT_TRUE(text.has_value());
  // Empty strings and zeros are still written, so every key is present.
  EXPECT_EQ(*text,
            "{\n\t\"mqtt_server_uri\": \"\",\n\t\"mqtt_server_username\": \"\",\n"
            "\t\"mqtt_server_password\": \"\",\n\t\"mqtt_client_id_prefix\": \"\",\n"
            "\t\"info_file\": \"\",\n\t\"log_file\": \"\",\n\t\"log_level\": \"\",\n"
            "\t\"log_format\": \"\",\n\t\"configured_at\": \"\",\n\t\"ghost_detection\": {\n"
            "\t\t\"ostrel_delay\": \"\",\n\t\t\"workers\": 0,\n\t\t\"initial_backoff\": \"\",\n"
            "\t\t\"repeated_backoff\": \"\",\n\t\t\"final_backoff\": \"\"\n\t},\n"
            "\t\"prime_integrity_check_interval\": \"\",\n"
            "\t\"adapter_integrity_check_interval\": \"\",\n"
            "\t\"adapter_polling_interval\": \"\",\n\t\"mqtt_router_buffer_size\": 0\n}");
}

TEST(ConfigTest, DecodesWhatItEncodes) {
  Config back;
  back.work_dir = "work";
  back.config_dir = "conf";
  // The text carries neither directory, so the values set before decoding must survive.
  ASSERT_TRUE(back.DecodeJson(kSampleJson).has_value());
  ExpectSameStored(back, Sample());
  EXPECT_EQ(back.work_dir, "work");
  EXPECT_EQ(back.config_dir, "conf");
}

TEST(ConfigTest, DecodeIntoExistingRecord) {
  Config c = Sample();
  auto st =
      c.DecodeJson(R"({"LOG_LEVEL": "warning", "Ghost_Detection": {"WORKERS": 7}, "WorkDir": "x",)"
                   R"( "ConfigDir": "y", "work_dir": "z", "unknown": [1, {"a": null}]})");
  ASSERT_TRUE(st.has_value()) << st.error().What();
  Config want = Sample();
  want.log_level = "warning";
  want.ghost_detection.workers = 7;
  ExpectSameStored(c, want);
  EXPECT_EQ(c.work_dir, "/var/lib/vardel");
  EXPECT_EQ(c.config_dir, "/etc/vardel");
}

TEST(ConfigTest, FailedDecodeChangesNothing) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"log_level": "trace", "mqtt_router_buffer_size": "10"})",
       "json: cannot unmarshal string into field Config.mqtt_router_buffer_size of type int32"},
      {R"({"log_level": "trace", "ghost_detection": {"workers": 4294967296}})",
       "json: cannot unmarshal number 4294967296 into field Config.ghost_detection.workers of "
       "type int32"},
      {R"({"log_level": "trace", "ghost_detection": []})",
       "json: cannot unmarshal array into field Config.ghost_detection of type GhostDetection"},
      {R"({"log_level": "trace", "adapter_polling_interval": 180})",
       "json: cannot unmarshal number into field Config.adapter_polling_interval of type string"},
      {R"({"mqtt_server_password": "s3cret", "log_level": 3})",
       "json: cannot unmarshal number into field Config.log_level of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg = Sample();
    auto st = cfg.DecodeJson(c.json);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), c.want);
    // The comparison is against a fresh Sample, so any partial write from the failed decode would
    // show.
    ExpectSameStored(cfg, Sample());
  }
}

// The defaults shipped with the installation are laid out as the service
// writes its settings.
TEST(ConfigTest, ShippedDefaultsMatchTheEncoding) {
  // VARDEL_SOURCE_DIR has to be defined by the build. The file is read in binary so that line
  // endings are compared byte for byte.
  std::ifstream in(std::string(VARDEL_SOURCE_DIR) + "/config/config.json", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Config c;
  ASSERT_TRUE(c.DecodeJson(shipped).has_value());
  EXPECT_EQ(c.mqtt_server_uri, "tcp://127.0.0.1:1883");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.log_format, "text");
  EXPECT_EQ(c.ghost_detection.workers, 2);
  EXPECT_EQ(c.mqtt_router_buffer_size, 10);
  auto text = c.EncodeJson();
  ASSERT_TRUE(text.has_value());
  // Re-encoding must reproduce the file exactly, so any layout change in EncodeJson has to be made
  // in the shipped file as well.
  EXPECT_EQ(*text, shipped);
}

}  // namespace
}  // namespace vardel::config

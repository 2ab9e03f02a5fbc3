#include "src/internal/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vardel::config {
namespace {

Config Sample() {
  Config c;
  c.WorkDir = "/var/lib/vardel";
  c.ConfigDir = "/etc/vardel";
  c.MQTTServerURI = "tcp://127.0.0.1:1883";
  c.MQTTUsername = "user";
  c.MQTTPassword = "pass\"word";
  c.MQTTClientIDPrefix = "vardel";
  c.InfoFile = "/tmp/info";
  c.LogFile = "/var/log/vardel.log";
  c.LogLevel = "debug";
  c.LogFormat = "json";
  c.ConfiguredAt = "2024-05-01T12:00:00+02:00";
  c.GhostDetection.OstrelDelay = "5s";
  c.GhostDetection.Workers = 2;
  c.GhostDetection.InitialBackoff = "10s";
  c.GhostDetection.RepeatedBackoff = "15m0s";
  c.GhostDetection.FinalBackoff = "24h0m0s";
  c.PrimeIntegrityCheckInterval = "24h0m0s";
  c.AdapterIntegrityCheckInterval = "12h0m0s";
  c.AdapterPollingInterval = "3m0s";
  c.MQTTRouterBufferSize = -1;
  return c;
}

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
  EXPECT_EQ(static_cast<const framework::config::Default&>(a),
            static_cast<const framework::config::Default&>(b));
  EXPECT_EQ(a.GhostDetection, b.GhostDetection);
  EXPECT_EQ(a.PrimeIntegrityCheckInterval, b.PrimeIntegrityCheckInterval);
  EXPECT_EQ(a.AdapterIntegrityCheckInterval, b.AdapterIntegrityCheckInterval);
  EXPECT_EQ(a.AdapterPollingInterval, b.AdapterPollingInterval);
  EXPECT_EQ(a.MQTTRouterBufferSize, b.MQTTRouterBufferSize);
}

TEST(ConfigTest, EncodesEveryMemberInOrderWithoutDirectories) {
  auto text = Sample().EncodeJson();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kSampleJson);
  EXPECT_EQ(text->find("/var/lib/vardel"), std::string::npos);
  EXPECT_EQ(text->find("/etc/vardel"), std::string::npos);
}

TEST(ConfigTest, EncodesEmptyMembers) {
  auto text = Config().EncodeJson();
  ASSERT_TRUE(text.has_value());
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
  back.WorkDir = "work";
  back.ConfigDir = "conf";
  ASSERT_TRUE(back.DecodeJson(kSampleJson).has_value());
  ExpectSameStored(back, Sample());
  EXPECT_EQ(back.WorkDir, "work");
  EXPECT_EQ(back.ConfigDir, "conf");
}

TEST(ConfigTest, DecodeIntoExistingRecord) {
  Config c = Sample();
  auto st =
      c.DecodeJson(R"({"LOG_LEVEL": "warning", "Ghost_Detection": {"WORKERS": 7}, "WorkDir": "x",)"
                   R"( "ConfigDir": "y", "work_dir": "z", "unknown": [1, {"a": null}]})");
  ASSERT_TRUE(st.has_value()) << st.error().What();
  Config want = Sample();
  want.LogLevel = "warning";
  want.GhostDetection.Workers = 7;
  ExpectSameStored(c, want);
  EXPECT_EQ(c.WorkDir, "/var/lib/vardel");
  EXPECT_EQ(c.ConfigDir, "/etc/vardel");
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
    ExpectSameStored(cfg, Sample());
  }
}

// The defaults shipped with the installation are laid out as the service
// writes its settings.
TEST(ConfigTest, ShippedDefaultsMatchTheEncoding) {
  std::ifstream in(std::string(VARDEL_SOURCE_DIR) + "/config/config.json", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Config c;
  ASSERT_TRUE(c.DecodeJson(shipped).has_value());
  EXPECT_EQ(c.MQTTServerURI, "tcp://127.0.0.1:1883");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogFormat, "text");
  EXPECT_EQ(c.GhostDetection.Workers, 2);
  EXPECT_EQ(c.MQTTRouterBufferSize, 10);
  auto text = c.EncodeJson();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, shipped);
}

}  // namespace
}  // namespace vardel::config

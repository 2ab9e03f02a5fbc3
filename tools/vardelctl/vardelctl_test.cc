// vardelctl's pieces without a broker: the command line, the connection
// settings (settings files, password sources), the status table and what is
// printed of a status report, the history table, the change event lines and
// the Prometheus metrics (checked with the prometheus_client parser).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/internal/vardel/model.h"
#include "testing/temp_dir.h"
#include "tools/vardelctl/change_events.h"
#include "tools/vardelctl/command_line.h"
#include "tools/vardelctl/commands.h"
#include "tools/vardelctl/connection.h"
#include "tools/vardelctl/history.h"
#include "tools/vardelctl/metrics.h"
#include "tools/vardelctl/service_client.h"
#include "tools/vardelctl/status_table.h"

namespace vardelctl {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

tosk::expected<Invocation, UsageExit> Parse(const Args& args) { return ParseCommandLine(args); }

TEST(CommandLineTest, ReadsEveryCommandAndOption) {
  struct Case {
    Args args;
    Command command;
    std::string setting;
    std::optional<std::string> value;
    bool json;
    std::optional<std::chrono::milliseconds> watch;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {{"status"}, Command::kStatus, "", std::nullopt, false, std::nullopt, 5s},
      {{"status", "--json"}, Command::kStatus, "", std::nullopt, true, std::nullopt, 5s},
      {{"status", "--watch", "2"}, Command::kStatus, "", std::nullopt, false, 2s, 5s},
      {{"status", "--watch=0.5", "--json"}, Command::kStatus, "", std::nullopt, true, 500ms, 5s},
      {{"--timeout", "1.5", "status"},
       Command::kStatus,
       "",
       std::nullopt,
       false,
       std::nullopt,
       1500ms},
      // Options after the command.
      {{"status", "--timeout", "2"}, Command::kStatus, "", std::nullopt, false, std::nullopt, 2s},
      {{"config", "get", "adapter_polling_interval"},
       Command::kConfigGet,
       "adapter_polling_interval",
       std::nullopt,
       false,
       std::nullopt,
       5s},
      {{"config", "set", "ghost_detection_final_backoff", "36h", "--timeout", "3"},
       Command::kConfigSet,
       "ghost_detection_final_backoff",
       "36h",
       false,
       std::nullopt,
       3s},
      // Values go to the service unchecked: it decides what it accepts.
      {{"config", "set", "prime_integrity_check_interval", "banana"},
       Command::kConfigSet,
       "prime_integrity_check_interval",
       "banana",
       false,
       std::nullopt,
       5s},
      {{"log-level"}, Command::kLogLevel, "", std::nullopt, false, std::nullopt, 5s},
      {{"log-level", "debug"}, Command::kLogLevel, "", "debug", false, std::nullopt, 5s},
      {{"discover"}, Command::kDiscover, "", std::nullopt, false, std::nullopt, 5s},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    auto inv = Parse(c.args);
    // ASSERT stops at the first failed parse, because the other fields can't be read from an
    // error; the printed argument list names the failing case.
    ASSERT_TRUE(inv) << what << ": " << inv.error().text;
    EXPECT_EQ(inv->command, c.command) << what;
    EXPECT_EQ(inv->setting, c.setting) << what;
    EXPECT_EQ(inv->value, c.value) << what;
    EXPECT_EQ(inv->json, c.json) << what;
    EXPECT_EQ(inv->watch, c.watch) << what;
    EXPECT_EQ(inv->timeout, c.timeout) << what;
    // None of these cases gives --broker, so the parser leaves the broker empty; the settings
    // files and ResolveConnection supply it later.
    EXPECT_FALSE(inv->connection.broker) << what;
  }

  // Every duration setting of the service is accepted by get and set.
  for (auto name : kDurationSettings) {
    // kDurationSettings is the list that setting names are checked against. Any name in it passes
    // for get, and for set with a value such as 1m. A name outside it, like log_level, is refused
    // in the bad-usage test.
    EXPECT_TRUE(Parse({"config", "get", std::string(name)})) << name;
    EXPECT_TRUE(Parse({"config", "set", std::string(name), "1m"})) << name;
  }

  // Every connection option is given before the command and -v after it, so options may sit on
  // either side of the command.
  auto inv = Parse({"--broker", "tcp://hub:1884", "--username", "integrator", "--client-id", "me",
                    "--password-file", "/run/pw", "--config-dir", "/opt/conf", "discover", "-v"});
  ASSERT_TRUE(inv) << inv.error().text;
  EXPECT_EQ(inv->connection.broker, "tcp://hub:1884");
  EXPECT_EQ(inv->connection.username, "integrator");
  EXPECT_EQ(inv->connection.client_id, "me");
  EXPECT_EQ(inv->connection.password_file, "/run/pw");
  EXPECT_EQ(inv->connection.config_dir, "/opt/conf");
  // -v given after the command still sets verbose.
  EXPECT_TRUE(inv->verbose);
}

// Each case gives the command, --json, the optional thing id and the -o/--output file. Both the
// spaced and the = form of the output option are read.
TEST(CommandLineTest, ReadsTheHistoryEventsAndMetricsCommands) {
  struct Case {
    Args args;
    Command command;
    bool json;
    std::string thing_id;
    std::optional<std::string> output_file;
  } cases[] = {
      {{"history"}, Command::kHistory, false, "", std::nullopt},
      {{"history", "7"}, Command::kHistory, false, "7", std::nullopt},
      {{"history", "--json", "7"}, Command::kHistory, true, "7", std::nullopt},
      {{"history", "7", "--json", "--timeout", "2"}, Command::kHistory, true, "7", std::nullopt},
      {{"events"}, Command::kEvents, false, "", std::nullopt},
      {{"events", "--json"}, Command::kEvents, true, "", std::nullopt},
      {{"metrics"}, Command::kMetrics, false, "", std::nullopt},
      {{"metrics", "-o", "/var/lib/node/vardel.prom"},
       Command::kMetrics,
       false,
       "",
       "/var/lib/node/vardel.prom"},
      {{"--timeout", "1", "metrics", "--output=x.prom"}, Command::kMetrics, false, "", "x.prom"},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    auto inv = Parse(c.args);
    ASSERT_TRUE(inv) << what << ": " << inv.error().text;
    EXPECT_EQ(inv->command, c.command) << what;
    EXPECT_EQ(inv->json, c.json) << what;
    EXPECT_EQ(inv->thing_id, c.thing_id) << what;
    EXPECT_EQ(inv->output_file, c.output_file) << what;
    // None of these commands takes --watch, so watch stays unset; the bad-usage test shows that
    // history and events refuse it outright.
    EXPECT_FALSE(inv->watch) << what;
  }
}

// Every list below must fail with kExitUsage. --watch needs a positive number of seconds, timeouts
// of 0 or below fail, discover and metrics take no --json, -o needs a file name, and log_level is
// not a setting config accepts.
TEST(CommandLineTest, BadUsageExitsWithTwoAndTheUsage) {
  const Args cases[] = {
      {},
      {"frobnicate"},
      {"status", "discover"},
      {"status", "--watch"},
      {"status", "--watch", "0"},
      {"status", "--watch", "soon"},
      {"status", "extra"},
      {"--timeout", "0", "status"},
      {"--timeout", "-1", "status"},
      {"config"},
      {"config", "get"},
      {"config", "get", "log_level"},
      {"config", "get", "adapter_polling_interval", "extra"},
      {"config", "set", "adapter_polling_interval"},
      {"config", "delete", "adapter_polling_interval"},
      {"log-level", "debug", "info"},
      {"discover", "--json"},
      {"--broker"},
      {"history", "7", "8"},
      {"history", "--watch", "2"},
      {"events", "extra"},
      {"events", "--watch", "2"},
      {"metrics", "--json"},
      {"metrics", "-o"},
      {"metrics", "extra"},
  };
  for (const auto& args : cases) {
    const std::string what = ::testing::PrintToString(args);
    auto inv = Parse(args);
    ASSERT_FALSE(inv) << what;
    EXPECT_EQ(inv.error().exit_code, kExitUsage) << what;
    // The text must start with the program prefix and also contain the whole usage, so the user
    // sees both what went wrong and how to call the tool.
    EXPECT_TRUE(inv.error().text.starts_with("vardelctl: ")) << what << ": " << inv.error().text;
    EXPECT_NE(inv.error().text.find(UsageText()), std::string::npos) << what;
  }
}

// Help, asked before or after a command, leaves through the same UsageExit path as an error, but
// with kExitOk and a text that begins with the usage itself, with no vardelctl: prefix.
TEST(CommandLineTest, HelpExitsWithZeroAndTheUsage) {
  for (const Args& args :
       {Args{"-h"}, Args{"--help"}, Args{"config", "--help"}, Args{"history", "--help"},
        Args{"events", "-h"}, Args{"metrics", "--help"}}) {
    auto inv = Parse(args);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().exit_code, kExitOk);
    EXPECT_TRUE(inv.error().text.starts_with(UsageText())) << inv.error().text;
    // The help must name the environment variable, since the password has no option of its own.
    EXPECT_NE(inv.error().text.find("VARDEL_MQTT_PASSWORD"), std::string::npos);
    // The new commands are described.
    for (const char* what : {"history [THING_ID]", "events ", "metrics ", "--output FILE",
                             "STATUS FOR", "Prometheus"}) {
      EXPECT_NE(inv.error().text.find(what), std::string::npos) << what;
    }
  }
}

// Both the spaced and the = form are refused, before or after the command. The message must name
// the two allowed sources and must not echo the secret back.
TEST(CommandLineTest, PasswordIsNeverAcceptedOnTheCommandLine) {
  const Args cases[] = {
      {"--password", "s3cr3t", "status"},
      {"--password=s3cr3t", "status"},
      {"status", "--password", "s3cr3t"},
      {"config", "get", "adapter_polling_interval", "--password=s3cr3t"},
  };
  for (const auto& args : cases) {
    const std::string what = ::testing::PrintToString(args);
    auto inv = Parse(args);
    ASSERT_FALSE(inv) << what;
    EXPECT_EQ(inv.error().exit_code, kExitUsage) << what;
    EXPECT_EQ(inv.error().text.find("s3cr3t"), std::string::npos) << inv.error().text;
    EXPECT_NE(inv.error().text.find("VARDEL_MQTT_PASSWORD"), std::string::npos) << what;
    EXPECT_NE(inv.error().text.find("--password-file"), std::string::npos) << what;
  }
}

TEST(ConnectionTest, PasswordFromTheFileElseFromTheEnvironmentOnly) {
  tosk::TempDir dir;
  // Only the first line is taken and its CR LF is stripped, so the expected password is from-file.
  ASSERT_TRUE(dir.WriteFile("pw", "from-file\r\nsecond line\n"));
  ASSERT_TRUE(dir.WriteFile("empty", ""));
  // A settings file with a password: it must never be taken.
  ASSERT_TRUE(
      dir.WriteFile("conf/config.json",
                    R"({"mqtt_server_uri":"tcp://a:1","mqtt_server_password":"from-settings"})"));
  struct Case {
    std::optional<std::string> file;
    const char* env;
    std::string want;
  } cases[] = {
      {dir.Join("pw"), nullptr, "from-file"},
      {dir.Join("pw"), "from-env", "from-file"},
      {dir.Join("empty"), "from-env", ""},
      {std::nullopt, "from-env", "from-env"},
      {std::nullopt, nullptr, ""},
  };
  // Order of sources: a given password file wins, even an empty one over a set environment value.
  // Without a file the environment value is used, and with neither the password is empty. The
  // password in the settings file is never taken, while its broker is.
  for (const auto& c : cases) {
    ConnectionFlags flags;
    flags.password_file = c.file;
    flags.config_dir = dir.Join("conf");
    // c.env is passed where the environment's value goes, with nullptr meaning unset; the third
    // argument feeds the generated client id, as the next test shows.
    auto conn = ResolveConnection(flags, c.env, "1");
    ASSERT_TRUE(conn) << conn.error().What();
    EXPECT_EQ(conn->password, c.want) << c.file.value_or("-") << " " << (c.env ? c.env : "-");
    EXPECT_EQ(conn->broker, "tcp://a:1");
  }

  // A named file that can't be read is an error, not a fall back to the environment; the message
  // ends with the system's error text.
  ConnectionFlags missing;
  missing.password_file = dir.Join("nope");
  auto conn = ResolveConnection(missing, "from-env", "1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().What(),
            "cannot read the password file " + dir.Join("nope") + ": No such file or directory");
}

// Changes the working directory for the test's duration.
class InDirectory {
 public:
  // The old directory is saved before the change so the destructor can go back to it;
  // std::filesystem::current_path throws if dir does not exist.
  explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Restores the directory on scope exit, also when an assertion returns early. Two guards in one
  // scope unwind in reverse order, ending in the first saved directory.
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(ConnectionTest, SettingsFilesGiveTheDefaults) {
  EXPECT_EQ(SettingsFilesFor(std::nullopt).defaults, "/etc/vardel/config.json");
  EXPECT_EQ(SettingsFilesFor(std::nullopt).data, "/var/lib/vardel/config.json");
  EXPECT_EQ(SettingsFilesFor("/opt/conf").defaults, "/opt/conf/config.json");
  // A trailing slash on the directory gives the same path as none.
  EXPECT_EQ(SettingsFilesFor("/opt/conf/").defaults, "/opt/conf/config.json");
  // With --config-dir the data file is config.json relative to the working directory, not inside
  // that directory.
  EXPECT_EQ(SettingsFilesFor("/opt/conf").data, "config.json");

  tosk::TempDir dir;
  const std::string defaults =
      R"({"mqtt_server_uri":"tcp://defaults:1","mqtt_server_username":"factory",)"
      R"("mqtt_client_id_prefix":"vd","log_level":"info"})";
  // Each case gives the three files' contents, where an empty optional means the file is not
  // written, and the broker, username and client id prefix expected after reading.
  struct Case {
    const char* name;
    std::optional<std::string> defaults, data, backup;
    FileSettings want;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt, {"", "", ""}},
      {"defaults only",
       defaults,
       std::nullopt,
       std::nullopt,
       {"tcp://defaults:1", "factory", "vd"}},
      {"data over defaults, absent keys kept",
       defaults,
       R"({"mqtt_server_uri":"tcp://data:2","mqtt_server_username":""})",
       std::nullopt,
       {"tcp://data:2", "", "vd"}},
      {"keys in other letter case",
       std::nullopt,
       R"({"MQTT_Server_URI":"tcp://upper:3"})",
       std::nullopt,
       {"tcp://upper:3", "", ""}},
      {"broken data: its backup",
       defaults,
       "{ not json",
       R"({"mqtt_server_uri":"tcp://bak:4"})",
       {"tcp://bak:4", "factory", "vd"}},
      {"broken data and no backup: defaults",
       defaults,
       "{ not json",
       std::nullopt,
       {"tcp://defaults:1", "factory", "vd"}},
      {"wrong kind: file ignored",
       R"({"mqtt_server_uri":5,"mqtt_server_username":"x"})",
       std::nullopt,
       std::nullopt,
       {"", "", ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own subdirectory, so a file written for one case, such as a backup, can't
    // be read by a later case that leaves it absent.
    const std::string sub = "case" + std::to_string(n++) + "/";
    // Only defaults and data are named; the loop writes the backup at the data path with .bak
    // appended, where the reader is expected to look.
    SettingsFiles files{dir.Join(sub + "defaults.json"), dir.Join(sub + "data.json")};
    for (const auto& [file, content] :
         {std::pair{"defaults.json", c.defaults}, std::pair{"data.json", c.data},
          std::pair{"data.json.bak", c.backup}}) {
      if (content) {
        ASSERT_TRUE(dir.WriteFile(sub + file, *content));
      }
    }
    // Expected merge: data keys override the defaults key by key, an empty string included, and
    // keys match in any letter case. Broken data falls back to its .bak, else to the defaults
    // alone. A file with one key of the wrong JSON type is dropped whole, so its valid username x
    // is lost too.
    auto got = ReadSettingsFiles(files);
    EXPECT_EQ(got.broker, c.want.broker) << c.name;
    EXPECT_EQ(got.username, c.want.username) << c.name;
    EXPECT_EQ(got.client_id_prefix, c.want.client_id_prefix) << c.name;
  }

  // --config-dir: the defaults there, the data in the working directory;
  // options win over both; the client id is never the service's own.
  ASSERT_TRUE(dir.WriteFile("conf/config.json", defaults));
  // The working directory's data file has only a broker, so the username and client id prefix must
  // come from the defaults in conf.
  ASSERT_TRUE(dir.WriteFile("work/config.json", R"({"mqtt_server_uri":"tcp://work:5"})"));
  // ResolveConnection reads the relative path config.json as the data file, so the working
  // directory must be work while it runs.
  InDirectory cd(dir.Join("work"));
  ConnectionFlags flags;
  flags.config_dir = dir.Join("conf");
  auto conn = ResolveConnection(flags, nullptr, "42");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->broker, "tcp://work:5");
  EXPECT_EQ(conn->username, "factory");
  // With no --client-id the id is the settings prefix, then -ctl-, then the third argument: vd and
  // 42 give vd-ctl-42.
  EXPECT_EQ(conn->client_id, "vd-ctl-42");

  // Options beat both files. An explicit empty --username still counts and clears factory, so an
  // unset option and an empty one are told apart.
  flags.broker = "tcp://flag:6";
  flags.username = "";
  flags.client_id = "mine";
  conn = ResolveConnection(flags, nullptr, "42");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->broker, "tcp://flag:6");
  EXPECT_EQ(conn->username, "");
  EXPECT_EQ(conn->client_id, "mine");

  // No readable settings: the built-in defaults.
  ConnectionFlags nowhere;
  nowhere.config_dir = dir.Join("missing");
  // conf/.. is the temp root, which has no config.json, and conf does not exist here, so neither
  // file can be read; cd2 unwinds before cd.
  InDirectory cd2(dir.Join("conf/.."));
  conn = ResolveConnection(nowhere, nullptr, "7");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->broker, kDefaultBroker);
  EXPECT_EQ(conn->username, "");
  // Without a prefix from the settings the client id starts with vardel: vardel-ctl-7.
  EXPECT_EQ(conn->client_id, "vardel-ctl-7");
}

// Builds a report with one device id and the adapter service equal to the adapter name; only the
// fields the table shows vary between calls.
vardel::ThingReport Report(std::string id, std::string address, std::string adapter,
                           std::string status, std::string quality, std::string power,
                           std::vector<std::string> operationability) {
  vardel::ThingReport r;
  r.thing_id = std::move(id);
  r.thing_address = std::move(address);
  r.device_ids = {"1"};
  r.adapter_name = std::move(adapter);
  r.adapter_service = r.adapter_name;
  r.status.connection_status = std::move(status);
  r.status.connection_quality = std::move(quality);
  r.status.power_source = std::move(power);
  r.status.operationability = std::move(operationability);
  return r;
}

// The JSON comes from the service model's own writer, so the parser is checked against what the
// service emits, not hand-written text.
TEST(StatusTableTest, ReadsTheServiceReportIntoAlignedColumns) {
  const std::string json = vardel::ThingReportsToJson({
      Report("1", "2", "zw", "UP", "high", "mains", {}),
      Report("12", "5", "zw", "UP", "medium", "battery", {"app", "sleep"}),
      Report("5", "6", "zigbee", "DOWN", "", "mains", {}),
  });
  auto rows = ParseStatusReport(json);
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 3u);
  // A row holds thing, adapter, address, status, quality and power source; a sleep entry in
  // operationability turns UP into UP (asleep).
  EXPECT_EQ((*rows)[1], (StatusRow{"12", "zw", "5", "UP (asleep)", "medium", "battery"}));
  // How long each thing has been in its status is not in the report: "-".
  const std::string table =
      "THING  ADAPTER  ADDRESS  STATUS       QUALITY  POWER SOURCE  STATUS FOR\n"
      "1      zw       2        UP           high     mains         -\n"
      "12     zw       5        UP (asleep)  medium   battery       -\n"
      "5      zigbee   6        DOWN         -        mains         -\n";
  // Each column is as wide as its widest cell or header, followed by two spaces. The empty quality
  // of thing 5 prints as -, and STATUS FOR is - because no history is given.
  EXPECT_EQ(FormatStatusTable(*rows), table);

  // What `status` prints of the service's answer.
  auto report = tosk::NewObjectMessage("evt.device_status.report", "vardel", tosk::RawJson{json},
                                       {}, {}, nullptr);
  // The message carries the same JSON; without --json StatusText formats it into the same table.
  EXPECT_EQ(StatusText(report, false), table);
  // With the history: its "since" per thing id; a thing it lacks, or whose
  // "since" is unknown, shows "-".
  auto history = ParseHistoryReport(
      R"([{"thing_id":"12","since":"2026-12-15T20:30:00.000Z"},)"
      R"({"thing_id":"1","since":"2026-12-17T23:57:00.000Z"},{"thing_id":"9","since":""},)"
      R"({"thing_id":"5","since":""}])");
  // Entries for thing 9, which is not in the status report, and entries with an empty since must
  // not break the table.
  ASSERT_TRUE(history) << history.error().What();
  const auto now = *tosk::ParseRFC3339("2026-12-18T00:00:00.000Z", tosk::TimeSyntax::kStrict);
  // now is 3 min after thing 1's since and 2 d 3 h 30 min after thing 12's. From a day upward only
  // days and hours show, so the cell reads 2 d 3 h. Thing 5's empty since gives -.
  EXPECT_EQ(StatusText(report, false, *history, now),
            "THING  ADAPTER  ADDRESS  STATUS       QUALITY  POWER SOURCE  STATUS FOR\n"
            "1      zw       2        UP           high     mains         3 min\n"
            "12     zw       5        UP (asleep)  medium   battery       2 d 3 h\n"
            "5      zigbee   6        DOWN         -        mains         -\n");
  // --json is the report as it came, history or not.
  EXPECT_EQ(StatusText(report, true, *history, now), json + "\n");
  EXPECT_EQ(StatusText(report, true), json + "\n");
  // An empty array gives a sentence instead of a table with only a header.
  report.value = tosk::RawJson{"[]"};
  EXPECT_EQ(StatusText(report, false), "no thing has reported a status yet\n");
  // With --json a null value prints as null; without it, it reads like an empty array.
  report.value = tosk::RawJson{};  // a null value
  EXPECT_EQ(StatusText(report, true), "null\n");
  EXPECT_EQ(StatusText(report, false), "no thing has reported a status yet\n");
  report.value = tosk::RawJson{R"({"thing_id":"1"})"};
  auto text = StatusText(report, false);
  ASSERT_FALSE(text);
  // The parser's own error is kept and wrapped with the prefix unreadable status report.
  EXPECT_EQ(text.error().What(), "unreadable status report: status report: not an array");
}

// A case whose error is nullptr must parse to the given number of rows. Any other case must fail,
// and its text is compared unless it is empty. Unknown keys and nulls are ignored.
TEST(StatusTableTest, OddReports) {
  struct Case {
    const char* json;
    std::size_t rows;
    const char* error;  // nullptr: no error; "": any error
  } cases[] = {
      {"[]", 0, nullptr},
      {"null", 0, nullptr},
      {R"([{"thing_id":"1","conn_status":null,"extra":{"a":[1,2]}}])", 1, nullptr},
      {R"([{"thing_id":"1","operationability":["sleep"]}])", 1, nullptr},
      {R"({"thing_id":"1"})", 0, "status report: not an array"},
      {R"([1])", 0, "status report: entry 0 is not an object"},
      {R"([{"thing_id":"1"},{"thing_id":2}])", 0,
       "status report: entry 1: thing_id is not a string"},
      {R"([{"thing_id":)", 0, ""},
      {"", 0, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto rows = ParseStatusReport(c.json);
    if (c.error) {
      ASSERT_FALSE(rows) << c.json;
      if (*c.error) {
        EXPECT_EQ(rows.error().What(), c.error) << c.json;
      }
    } else {
      ASSERT_TRUE(rows) << c.json << ": " << rows.error().What();
      EXPECT_EQ(rows->size(), c.rows) << c.json;
    }
  }
  // A sleeping node without a status shows "asleep".
  auto asleep = ParseStatusReport(R"([{"thing_id":"1","operationability":["sleep"]}])");
  ASSERT_TRUE(asleep);
  // With no conn_status but a sleep entry, the status cell is asleep alone.
  EXPECT_EQ((*asleep)[0].status, "asleep");

  // Terminal control characters from the bus are not passed to the screen;
  // widths count characters, not bytes.
  auto table = FormatStatusTable({{"1", "z\x1b[2Jw", "\xc3\xa9t\xc3\xa9", "UP", "", ""}});
  // The escape byte must be gone; the expected row shows it replaced by ?.
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  // The address value is 5 bytes but counts as 3 columns, so it gets 6 spaces to fill the 9
  // columns of ADDRESS and its gap. The empty quality and power source cells print as -.
  EXPECT_EQ(table,
            "THING  ADAPTER  ADDRESS  STATUS  QUALITY  POWER SOURCE  STATUS FOR\n"
            "1      z?[2Jw   \xc3\xa9t\xc3\xa9      UP      -        -             -\n");
}

// Only a discovery report whose resource_name field is exactly vardel counts. Another name, a
// longer name, the same text inside another field, another message type and an empty value are all
// rejected, so the field is read, not searched for as text.
TEST(DiscoveryTest, OnlyTheServiceOwnReportIsTaken) {
  struct Case {
    const char* type;
    const char* value;
    bool want;
  } cases[] = {
      {"evt.discovery.report", R"({"resource_name":"vardel","resource_type":"app"})", true},
      {"evt.discovery.report", R"({"resource_name":"ostrel","resource_type":"app"})", false},
      {"evt.discovery.report", R"({"resource_name":"vardel-backup"})", false},
      {"evt.discovery.report",
       R"({"resource_name":"zigbee","description":"\"resource_name\":\"vardel\""})", false},
      {"evt.error.report", R"({"resource_name":"vardel"})", false},
      {"evt.discovery.report", "", false},
  };
  for (const auto& c : cases) {
    auto m = tosk::NewNullMessage(c.type, "", {}, {}, nullptr);
    // The value is set after creation so it can be any raw text, the empty string included.
    m.value = tosk::RawJson{c.value};
    EXPECT_EQ(IsServiceDiscoveryReport(m), c.want) << c.type << " " << c.value;
  }
}

// kErrNoAnswer and kErrRefused map to their exit codes. An interrupt maps to 130, the shell's code
// for an exit on SIGINT. An error of no kind counts as refused.
TEST(ExitCodeTest, FailuresMapToTheirExitStatus) {
  EXPECT_EQ(ExitCodeFor(tosk::Error(kErrNoAnswer, "vardel did not answer")), kExitNoAnswer);
  EXPECT_EQ(ExitCodeFor(tosk::Error(kErrRefused, "config: failed")), kExitRefused);
  EXPECT_EQ(ExitCodeFor(tosk::Error(kErrInterrupted)), 130);
  EXPECT_EQ(ExitCodeFor(tosk::Error("cannot send")), kExitRefused);
  // The kind decides, wherever it is in the chain and whatever the text.
  const tosk::Error broker(kErrNoAnswer, "cannot reach the broker at tcp://h:1: refused");
  // Wrapping adds text in front, but the kind still reaches ExitCodeFor; errors whose text merely
  // reads no answer or interrupted stay refused.
  EXPECT_EQ(ExitCodeFor(tosk::Error::Wrapf(broker, "status: ")), kExitNoAnswer);
  EXPECT_EQ(ExitCodeFor(tosk::Error("no answer")), kExitRefused);
  EXPECT_EQ(ExitCodeFor(tosk::Error("interrupted")), kExitRefused);
}

// Parses a strict RFC 3339 time. A bad text fails the current test but still returns a default
// Time, so the caller can go on.
tosk::Time At(const char* text) {
  auto t = tosk::ParseRFC3339(text, tosk::TimeSyntax::kStrict);
  EXPECT_TRUE(t) << text;
  return t.value_or(tosk::Time());
}

// A history report as the service sends it: a thing up for 3 minutes, one
// down and flapping for two days, one without any status yet, one removed.
constexpr const char* kHistoryJson =
    R"([{"thing_id":"7","thing_address":"12","adapter_name":"zw","conn_status":"UP",)"
    R"("since":"2026-12-17T23:57:00.000Z","last_seen":"2026-12-17T23:59:50.500Z",)"
    R"("up_share_24h":0.9951,"up_share_7d":0.9987,"changes_24h":3,"flapping":false,)"
    R"("removed_at":"","transitions":[{"at":"2026-12-17T23:57:00.000Z","from":"DOWN",)"
    R"("to":"UP","cause":"node_report"}]},)"
    R"({"thing_id":"9","thing_address":"0x1f","adapter_name":"zigbee","conn_status":"DOWN",)"
    R"("since":"2026-12-15T20:30:00.000Z","last_seen":"","up_share_24h":0,)"
    R"("up_share_7d":0.5,"changes_24h":8,"flapping":true,"removed_at":"","transitions":[]},)"
    R"({"thing_id":"10","thing_address":"3","adapter_name":"zw","conn_status":"","since":"",)"
    R"("last_seen":"","up_share_24h":null,"up_share_7d":null,"changes_24h":0,)"
    R"("flapping":false,"removed_at":"","transitions":[]},)"
    R"({"thing_id":"4","thing_address":"5","adapter_name":"zw","conn_status":"",)"
    R"("since":"2026-12-17T21:00:00.000Z","last_seen":"2026-12-17T20:59:00.000Z",)"
    R"("up_share_24h":0.25,"up_share_7d":0.9,"changes_24h":1,"flapping":false,)"
    R"("removed_at":"2026-12-17T21:00:00.000Z","transitions":[]}])";

TEST(HistoryTest, ReadsTheReportIntoATable) {
  auto entries = ParseHistoryReport(kHistoryJson);
  ASSERT_TRUE(entries) << entries.error().What();
  ASSERT_EQ(entries->size(), 4u);
  const HistoryEntry& first = (*entries)[0];
  EXPECT_EQ(first.thing_id, "7");
  EXPECT_EQ(first.since.at, At("2026-12-17T23:57:00.000Z"));
  EXPECT_EQ(first.up_share_24h, 0.9951);
  EXPECT_EQ(first.changes_24h, 3);
  // An empty removed_at keeps the thing in the device list; thing 4's non-empty removed_at takes
  // it out.
  EXPECT_TRUE(first.InDeviceList());
  // A JSON null share becomes an empty optional, not zero, while thing 9's share of 0 stays a
  // value.
  EXPECT_FALSE((*entries)[2].up_share_7d);
  EXPECT_FALSE((*entries)[3].InDeviceList());

  // Ages are measured from this now. Thing 7 was last seen 9.5 s before it and shows 9 s ago, so
  // fractions of a second are dropped.
  const tosk::Time now = At("2026-12-18T00:00:00.000Z");
  const std::string table =
      "THING  ADAPTER  ADDRESS  STATUS   SINCE        LAST SEEN      UP 24H  UP 7D  CHANGES 24H  "
      "FLAPPING\n"
      "7      zw       12       UP       3 min ago    9 s ago        99.5%   99.9%  3            "
      "no\n"
      "9      zigbee   0x1f     DOWN     2 d 3 h ago  -              0.0%    50.0%  8            "
      "yes\n"
      "10     zw       3        -        -            -              -       -      0            "
      "no\n"
      "4      zw       5        removed  3 h ago      3 h 1 min ago  25.0%   90.0%  1            "
      "no\n";
  // Thing 4 shows removed as its status, and its last seen, 3 h 1 min before now, is older than
  // its since. Shares print with one decimal, so 0.9951 is 99.5%. Unknown values print as -, while
  // thing 10's 0 changes print as 0.
  EXPECT_EQ(FormatHistoryTable(*entries, now), table);

  // What `history` prints of the service's answer.
  auto report = tosk::NewObjectMessage(kHistoryReportType, "vardel", tosk::RawJson{kHistoryJson},
                                       {}, {}, nullptr);
  EXPECT_EQ(HistoryText(report, false, now), table);
  // --json prints the report text as it came, plus a newline.
  EXPECT_EQ(HistoryText(report, true, now), std::string(kHistoryJson) + "\n");
  report.value = tosk::RawJson{"[]"};
  // An empty list gives its own sentence, not an empty table.
  EXPECT_EQ(HistoryText(report, false, now), "no thing has a status history yet\n");
  report.value = tosk::RawJson{};
  EXPECT_EQ(HistoryText(report, true, now), "null\n");
  report.value = tosk::RawJson{R"({"thing_id":"7"})"};
  auto text = HistoryText(report, false, now);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().What(), "unreadable history report: history report: not an array");
}

// The same rules as the status report's odd cases. A since that is not RFC 3339, like yesterday,
// is not an error; a key of the wrong JSON type is, and the error names the entry's index and the
// key.
TEST(HistoryTest, OddReports) {
  struct Case {
    const char* json;
    std::size_t entries;
    const char* error;  // nullptr: no error; "": any error
  } cases[] = {
      {"[]", 0, nullptr},
      {"null", 0, nullptr},
      // Unknown keys, nulls and missing keys.
      {R"([{"thing_id":"1","since":null,"future":{"a":[1]},"changes_24h":null}])", 1, nullptr},
      {R"([{"thing_id":"1","since":"yesterday"}])", 1, nullptr},
      {R"({"thing_id":"1"})", 0, "history report: not an array"},
      {R"([1])", 0, "history report: entry 0 is not an object"},
      {R"([{"thing_id":"1"},{"thing_id":7}])", 0,
       "history report: entry 1: thing_id is not a string"},
      {R"([{"up_share_24h":"99%"}])", 0, "history report: entry 0: up_share_24h is not a number"},
      {R"([{"changes_24h":2.5}])", 0, "history report: entry 0: changes_24h is not a integer"},
      {R"([{"flapping":"yes"}])", 0, "history report: entry 0: flapping is not a boolean"},
      {R"([{"last_seen":5}])", 0, "history report: entry 0: last_seen is not a string"},
      {R"([{"thing_id":)", 0, ""},
      {"", 0, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto entries = ParseHistoryReport(c.json);
    if (c.error) {
      ASSERT_FALSE(entries) << c.json;
      if (*c.error) {
        EXPECT_EQ(entries.error().What(), c.error) << c.json;
      }
    } else {
      ASSERT_TRUE(entries) << c.json << ": " << entries.error().What();
      EXPECT_EQ(entries->size(), c.entries) << c.json;
    }
  }
  // A time that is not RFC 3339 is shown as it came; control characters
  // never reach the screen.
  auto odd = ParseHistoryReport(R"([{"thing_id":"1\u001b[2J","since":"yesterday"}])");
  ASSERT_TRUE(odd);
  const std::string table = FormatHistoryTable(*odd, At("2026-12-18T00:00:00.000Z"));
  // The escape in the thing id becomes ?, the columns keep their widths, and the unreadable since
  // text is shown in place of an age.
  EXPECT_NE(table.find("\n1?[2J  -        -        -       yesterday  -"), std::string::npos)
      << table;
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
}

// FormatElapsed keeps at most two units, the largest first, and drops a zero second unit. 3600+359
// s is 1 h 5 min with the 59 s dropped, and 86400+3*3600+3599 s is 1 d 3 h. Negative lengths read
// as 0 s, and days never roll into a larger unit.
TEST(HistoryTest, LengthsOfTimeForPeople) {
  using std::chrono::seconds;
  struct Case {
    seconds d;
    const char* want;
  } cases[] = {
      {seconds(-30), "0 s"},
      {seconds(0), "0 s"},
      {seconds(59), "59 s"},
      {seconds(60), "1 min"},
      {seconds(3599), "59 min"},
      {seconds(3600), "1 h"},
      {seconds(3600 + 5 * 60 + 59), "1 h 5 min"},
      {seconds(86399), "23 h 59 min"},
      {seconds(86400), "1 d"},
      {seconds(86400 + 3 * 3600 + 3599), "1 d 3 h"},
      {seconds(400 * 86400), "400 d"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.d), c.want) << c.d.count();

  const tosk::Time now = At("2026-12-18T00:00:00.000Z");
  // One time 1 ms before now and one 5 min after it both read 0 s ago, since the age is cut to
  // whole seconds and held at zero.
  EXPECT_EQ(FormatAge({"2026-12-17T23:59:59.999Z", At("2026-12-17T23:59:59.999Z")}, now),
            "0 s ago");
  EXPECT_EQ(FormatAge({"2026-12-18T00:05:00.000Z", At("2026-12-18T00:05:00.000Z")}, now),
            "0 s ago");
  // An unknown time gives an empty string, and an unknown share does the same; the tables show
  // both as -.
  EXPECT_EQ(FormatAge({"", std::nullopt}, now), "");
  EXPECT_EQ(FormatShare(std::nullopt), "");
  EXPECT_EQ(FormatShare(1.0), "100.0%");
  // Shares are rounded percentages with one decimal: 0.00049 is 0.049 % and reads 0.0%, and 0.1234
  // reads 12.3%.
  EXPECT_EQ(FormatShare(0.00049), "0.0%");
  EXPECT_EQ(FormatShare(0.1234), "12.3%");
}

// An empty thing id asks for every thing with an empty object. A given id goes in as a JSON string
// with its quote escaped.
TEST(HistoryTest, QueryAsksForEveryThingOrOne) {
  auto all = HistoryQuery("");
  EXPECT_EQ(all.type, "cmd.device_status.get_history");
  EXPECT_EQ(all.service, "vardel");
  EXPECT_EQ(all.ValueType(), "object");
  EXPECT_EQ(all.GetRawObjectValue(), "{}");
  EXPECT_EQ(HistoryQuery("7").GetRawObjectValue(), R"({"thing_id":"7"})");
  EXPECT_EQ(HistoryQuery("a\"b").GetRawObjectValue(), R"({"thing_id":"a\"b"})");
}

// The change event of FORMATS' example, then a thing's first status
// (flapping, asleep) and a removed thing.
constexpr const char* kChangeJson =
    R"({"changes":[{"thing_id":"7","thing_address":"12","device_ids":["30","31"],)"
    R"("adapter_name":"zw","adapter_service":"zwave-ad","power_source":"battery",)"
    R"("wakeup_interval":"3600","comm_tech":"zw","conn_status":"DOWN",)"
    R"("conn_quality":"undefined","conn_type":"unknown","operationability":[],)"
    R"("previous_conn_status":"UP","changed_at":"2026-12-17T23:59:01.123Z",)"
    R"("cause":"node_report"},)"
    R"({"thing_id":"8","thing_address":"13","device_ids":["32"],"adapter_name":"zw",)"
    R"("adapter_service":"zwave-ad","power_source":"battery","wakeup_interval":"3600",)"
    R"("comm_tech":"zw","conn_status":"UP","conn_quality":"high","conn_type":"unknown",)"
    R"("operationability":["app","sleep"],"previous_conn_status":"",)"
    R"("changed_at":"2026-12-17T23:59:02.000Z","cause":"all_nodes_report","flapping":true},)"
    R"({"thing_id":"9","thing_address":"0x1f","device_ids":["40"],"adapter_name":"zigbee",)"
    R"("adapter_service":"zigbee","power_source":"mains","wakeup_interval":"",)"
    R"("comm_tech":"zigbee","conn_status":"","conn_quality":"","conn_type":"",)"
    R"("operationability":[],"previous_conn_status":"DOWN",)"
    R"("changed_at":"2026-12-18T00:00:00.000Z","cause":"device_removed"}]})";

// The entries of kChangeJson, each as its own text.
std::vector<std::string> ChangeEntryTexts() {
  // Splits the changes array of kChangeJson by brace depth, to get each entry's exact text as
  // --json must print it.
  const std::string all = kChangeJson;
  // 12 is the length of {"changes":[ and the last 2 bytes are ]}.
  const std::string body = all.substr(12, all.size() - 12 - 2);  // inside [ ]
  std::vector<std::string> texts;
  std::size_t start = 0;
  int depth = 0;
  // Depth counts brackets inside string values too; kChangeJson has none.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '{' || body[i] == '[') ++depth;
    if (body[i] == '}' || body[i] == ']') --depth;
    // Depth back at zero on a closing brace ends one entry; the next starts two bytes on, past the
    // comma.
    if (depth == 0 && body[i] == '}') {
      texts.push_back(body.substr(start, i + 1 - start));
      start = i + 2;
    }
  }
  return texts;
}

TEST(ChangeEventsTest, OneLinePerChange) {
  // A zone one hour ahead of UTC, so each changed_at prints one hour later.
  const ZoneOffset plus_one = [](std::chrono::system_clock::time_point) { return 3600; };
  auto report = tosk::NewObjectMessage(kChangeReportType, "vardel", tosk::RawJson{kChangeJson}, {},
                                       {}, nullptr);
  // Times are local and cut to the second, so 23:59:01.123 becomes 00:59:01 of the next day. An
  // empty status reads none, a sleeping UP reads UP (asleep), and flapping is added only when
  // true.
  EXPECT_EQ(ChangeEventText(&report, false, plus_one),
            "2026-12-18 00:59:01  thing 7 (zw 12)  UP -> DOWN  node_report\n"
            "2026-12-18 00:59:02  thing 8 (zw 13)  none -> UP (asleep)  all_nodes_report  "
            "flapping\n"
            "2026-12-18 01:00:00  thing 9 (zigbee 0x1f)  DOWN -> none  device_removed\n");
  // --json: each entry as it came, one a line.
  const auto texts = ChangeEntryTexts();
  // Three entries must come out, matching the three texts split above.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(ChangeEventText(&report, true, plus_one),
            texts[0] + "\n" + texts[1] + "\n" + texts[2] + "\n");
  // Pretty-printed JSON still gives one line per entry, strings untouched.
  report.value = tosk::RawJson{
      "{\n  \"changes\": [\n    {\n      \"thing_id\": \"7 a\",\n      \"cause\": \"node report\"\n"
      "    }\n  ]\n}"};
  // Whitespace between tokens is dropped, but the spaces inside 7 a and node report stay.
  EXPECT_EQ(ChangeEventText(&report, true, plus_one),
            "{\"thing_id\":\"7 a\",\"cause\":\"node report\"}\n");
  // Missing fields show as -, with no changed_at, adapter or address, and missing statuses read
  // none.
  EXPECT_EQ(ChangeEventText(&report, false, plus_one),
            "-  thing 7 a (- -)  none -> none  node report\n");

  // Other messages on the topic are passed over.
  auto status = tosk::NewObjectMessage("evt.device_status.report", "vardel", tosk::RawJson{"[]"},
                                       {}, {}, nullptr);
  // A message of another type and an empty changes list both give empty text, not an error.
  EXPECT_EQ(ChangeEventText(&status, false, plus_one), "");
  report.value = tosk::RawJson{R"({"changes":[]})"};
  EXPECT_EQ(ChangeEventText(&report, false, plus_one), "");
}

TEST(ChangeEventsTest, MalformedReportsAreErrors) {
  const ZoneOffset utc = [](std::chrono::system_clock::time_point) { return 0; };
  // A null message and one whose bytes were not JSON are both refused with the same text.
  EXPECT_EQ(ChangeEventText(nullptr, false, utc).error().What(), "not a TOSK message");
  auto untyped = tosk::DecodedRecord(tosk::NewMessageFromBytes("not json"));
  ASSERT_TRUE(untyped);
  EXPECT_EQ(ChangeEventText(&*untyped, false, utc).error().What(), "not a TOSK message");
  struct Case {
    const char* value;  // nullptr: a string value
    const char* error;
  } cases[] = {
      {"[]", "unreadable change report: change report: not an object"},
      {"{}", R"(unreadable change report: change report: no "changes" list)"},
      {R"({"changes":{}})", R"(unreadable change report: change report: no "changes" list)"},
      {R"({"changes":[1]})", "unreadable change report: change report: entry 0 is not an object"},
      {R"({"changes":[{"thing_id":"1"},{"conn_status":5}]})",
       "unreadable change report: change report: entry 1: conn_status is not a string"},
      {R"({"changes":[{"flapping":"yes"}]})",
       "unreadable change report: change report: entry 0: flapping is not a boolean"},
      {R"({"changes":[{"thing_id":"1"})", nullptr},
      {"", "unreadable change report: unexpected end of JSON input"},
  };
  // Every value must fail. When error is nullptr only the failure is checked, as for the truncated
  // JSON.
  for (const auto& c : cases) {
    auto m = tosk::NewObjectMessage(kChangeReportType, "vardel", tosk::RawJson{c.value}, {}, {},
                                    nullptr);
    auto text = ChangeEventText(&m, false, utc);
    ASSERT_FALSE(text) << c.value;
    if (c.error) {
      EXPECT_EQ(text.error().What(), c.error) << c.value;
    }
  }
  // A string value where an object belongs.
  auto m = tosk::NewStringMessage(kChangeReportType, "vardel", "DOWN", {}, {}, nullptr);
  // A string value fails too, even with --json, which otherwise prints entries as they came.
  EXPECT_FALSE(ChangeEventText(&m, true, utc));
}

// Runs Debian's Prometheus client parser over `text`; its exit status and
// output: one line per family ("family NAME TYPE HELP") and per sample
// ("  NAME {label: value, ...} VALUE", labels sorted).
std::pair<int, std::string> ParseWithPrometheusClient(const std::string& text) {
  // Each call writes the metrics text and the script into its own temp dir.
  tosk::TempDir dir;
  EXPECT_TRUE(dir.WriteFile("metrics.prom", text));
  // The script prints each family's name, type and help, then each sample with its labels sorted
  // and its value through repr, so a value of 1 reads 1.0.
  EXPECT_TRUE(dir.WriteFile("parse.py", R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("family", f.name, f.type, f.documentation)
    for s in f.samples:
        labels = ", ".join(f"{k}: {v!r}" for k, v in sorted(s.labels.items()))
        print("  " + s.name, "{" + labels + "}", repr(s.value))
)"));
  // Debian's python3, which the python3-prometheus-client package serves.
  const std::string command =
      "/usr/bin/python3 " + dir.Join("parse.py") + " " + dir.Join("metrics.prom") + " 2>&1";
  // 2>&1 sends a Python error into the returned text, which the assertions print on failure.
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  // Reads until fread returns 0, at the end of the output or on a read error.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  // pclose returns a wait status. An exit by signal gives -1, as does popen failing above.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(MetricsTest, HistoryAsPrometheusText) {
  auto entries = ParseHistoryReport(kHistoryJson);
  ASSERT_TRUE(entries) << entries.error().What();
  // FormatMetrics gets only the parsed entries and no clock, so its text depends on the report
  // alone.
  const std::string text = FormatMetrics(*entries);
  // Builds a label set in thing_id, adapter, address order; braces are doubled because fmt reads
  // single braces as fields.
  const auto labels = [](const char* id, const char* adapter, const char* address) {
    return fmt::format(R"({{thing_id="{}",adapter="{}",address="{}"}})", id, adapter, address);
  };
  // The removed thing 4 is left out; 10 has no status, was never seen and
  // has no shares; 9 was never seen.
  const std::string want =
      "# HELP vardel_things Things in the device list by adapter and status.\n"
      "# TYPE vardel_things gauge\n"
      "vardel_things{adapter=\"zigbee\",status=\"DOWN\"} 1\n"
      "vardel_things{adapter=\"zw\",status=\"UP\"} 1\n"
      "vardel_things{adapter=\"zw\",status=\"unknown\"} 1\n"
      "# HELP vardel_thing_up 1 when the thing's last known status is UP, else 0.\n"
      "# TYPE vardel_thing_up gauge\n"
      "vardel_thing_up" +
      labels("7", "zw", "12") +
      " 1\n"
      "vardel_thing_up" +
      labels("9", "zigbee", "0x1f") +
      " 0\n"
      "vardel_thing_up" +
      labels("10", "zw", "3") +
      " 0\n"
      "# HELP vardel_thing_last_seen_timestamp_seconds Unix time of the last report that named "
      "the thing.\n"
      "# TYPE vardel_thing_last_seen_timestamp_seconds gauge\n"
      "vardel_thing_last_seen_timestamp_seconds" +
      labels("7", "zw", "12") +
      " 1797551990.500\n"
      "# HELP vardel_thing_changes_24h Status changes of the thing in the last 24 h.\n"
      "# TYPE vardel_thing_changes_24h gauge\n"
      "vardel_thing_changes_24h" +
      labels("7", "zw", "12") +
      " 3\n"
      "vardel_thing_changes_24h" +
      labels("9", "zigbee", "0x1f") +
      " 8\n"
      "vardel_thing_changes_24h" +
      labels("10", "zw", "3") +
      " 0\n"
      "# HELP vardel_thing_flapping 1 when the thing changed its status 6 or more times in the "
      "last hour, else 0.\n"
      "# TYPE vardel_thing_flapping gauge\n"
      "vardel_thing_flapping" +
      labels("7", "zw", "12") +
      " 0\n"
      "vardel_thing_flapping" +
      labels("9", "zigbee", "0x1f") +
      " 1\n"
      "vardel_thing_flapping" +
      labels("10", "zw", "3") +
      " 0\n"
      "# HELP vardel_thing_up_share_24h Share of the known time of the last 24 h the thing was "
      "UP (0 to 1).\n"
      "# TYPE vardel_thing_up_share_24h gauge\n"
      "vardel_thing_up_share_24h" +
      labels("7", "zw", "12") +
      " 0.9951\n"
      "vardel_thing_up_share_24h" +
      labels("9", "zigbee", "0x1f") +
      " 0\n"
      "# HELP vardel_thing_up_share_7d Share of the known time of the last 7 days the thing was "
      "UP (0 to 1).\n"
      "# TYPE vardel_thing_up_share_7d gauge\n"
      "vardel_thing_up_share_7d" +
      labels("7", "zw", "12") +
      " 0.9987\n"
      "vardel_thing_up_share_7d" +
      labels("9", "zigbee", "0x1f") + " 0.5\n";
  // Removed thing 4 appears in no family. vardel_things counts by adapter and status, an empty
  // status counted as unknown and ordered by adapter then status. The other families list things
  // 7, 9 and 10 in report order, but last seen only where known and shares only where not null, so
  // thing 9's 0 is kept.
  EXPECT_EQ(text, want);

  // The format's own parser reads every family and sample back.
  auto [status, parsed] = ParseWithPrometheusClient(text);
  // Exit 0 means the parser accepted the whole text; on failure its error output is shown.
  ASSERT_EQ(status, 0) << parsed;
  // The script sorts label names, so adapter comes first here although the text writes thing_id
  // first.
  const std::string thing7 = "{adapter: 'zw', address: '12', thing_id: '7'}";
  const std::string thing9 = "{adapter: 'zigbee', address: '0x1f', thing_id: '9'}";
  const std::string thing10 = "{adapter: 'zw', address: '3', thing_id: '10'}";
  EXPECT_EQ(
      parsed,
      "family vardel_things gauge Things in the device list by adapter and status.\n"
      "  vardel_things {adapter: 'zigbee', status: 'DOWN'} 1.0\n"
      "  vardel_things {adapter: 'zw', status: 'UP'} 1.0\n"
      "  vardel_things {adapter: 'zw', status: 'unknown'} 1.0\n"
      "family vardel_thing_up gauge 1 when the thing's last known status is UP, else 0.\n"
      "  vardel_thing_up " +
          thing7 +
          " 1.0\n"
          "  vardel_thing_up " +
          thing9 +
          " 0.0\n"
          "  vardel_thing_up " +
          thing10 +
          " 0.0\n"
          "family vardel_thing_last_seen_timestamp_seconds gauge Unix time of the last report "
          "that named the thing.\n"
          "  vardel_thing_last_seen_timestamp_seconds " +
          thing7 +
          " 1797551990.5\n"
          "family vardel_thing_changes_24h gauge Status changes of the thing in the last 24 h.\n"
          "  vardel_thing_changes_24h " +
          thing7 +
          " 3.0\n"
          "  vardel_thing_changes_24h " +
          thing9 +
          " 8.0\n"
          "  vardel_thing_changes_24h " +
          thing10 +
          " 0.0\n"
          "family vardel_thing_flapping gauge 1 when the thing changed its status 6 or more "
          "times in the last hour, else 0.\n"
          "  vardel_thing_flapping " +
          thing7 +
          " 0.0\n"
          "  vardel_thing_flapping " +
          thing9 +
          " 1.0\n"
          "  vardel_thing_flapping " +
          thing10 +
          " 0.0\n"
          "family vardel_thing_up_share_24h gauge Share of the known time of the last 24 h the "
          "thing was UP (0 to 1).\n"
          "  vardel_thing_up_share_24h " +
          thing7 +
          " 0.9951\n"
          "  vardel_thing_up_share_24h " +
          thing9 +
          " 0.0\n"
          "family vardel_thing_up_share_7d gauge Share of the known time of the last 7 days the "
          "thing was UP (0 to 1).\n"
          "  vardel_thing_up_share_7d " +
          thing7 +
          " 0.9987\n"
          "  vardel_thing_up_share_7d " +
          thing9 + " 0.5\n");
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  // Backslash, double quote and newline become \\, \" and \n, the three escapes the text format
  // defines for label values.
  EXPECT_EQ(EscapeLabelValue(R"(a\b"c)"
                             "\nd"),
            R"(a\\b\"c\nd)");
  // Odd names from the bus reach the scraper unchanged.
  auto entries = ParseHistoryReport(
      R"([{"thing_id":"1","thing_address":"line\nbreak","adapter_name":"z\"w\\","conn_status":"UP"},)"
      R"({"thing_id":"2","thing_address":"{a=\"b\"}","adapter_name":"z\"w\\","conn_status":"UP"}])");
  ASSERT_TRUE(entries) << entries.error().What();
  // Both things share adapter and status, so vardel_things must show one sample of 2. The newline
  // and the braces with = in the addresses must come back whole.
  auto [status, parsed] = ParseWithPrometheusClient(FormatMetrics(*entries));
  ASSERT_EQ(status, 0) << parsed;
  EXPECT_NE(parsed.find("  vardel_things {adapter: 'z\"w\\\\', status: 'UP'} 2.0\n"),
            std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("  vardel_thing_up {adapter: 'z\"w\\\\', address: 'line\\nbreak', "
                        "thing_id: '1'} 1.0\n"),
            std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("  vardel_thing_up {adapter: 'z\"w\\\\', address: '{a=\"b\"}', "
                        "thing_id: '2'} 1.0\n"),
            std::string::npos)
      << parsed;
  // No thing at all: the families without samples.
  auto [empty_status, empty] = ParseWithPrometheusClient(FormatMetrics({}));
  // With no entries every HELP and TYPE line is still written, and the parser accepts families
  // with no samples.
  ASSERT_EQ(empty_status, 0) << empty;
  EXPECT_NE(empty.find("family vardel_thing_up_share_7d gauge"), std::string::npos) << empty;
  // The parser does fail on broken text (the check is not vacuous).
  EXPECT_NE(ParseWithPrometheusClient("vardel_things{adapter=\"a\nb\"} 1\n").first, 0);
}

// Fails the step named `fail_on` ("write" or "rename").
class FailingFileSystem : public framework::storage::OsFileSystem {
 public:
  // fail_on_ picks the step to fail; any other value passes every call through to OsFileSystem.
  explicit FailingFileSystem(std::string fail_on) : fail_on_(std::move(fail_on)) {}
  tosk::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    // A failed write first leaves half the data on disk, so the code under test meets a partial
    // file, not just an error.
    if (fail_on_ == "write") {
      (void)OsFileSystem::WriteFile(path, data.substr(0, data.size() / 2), mode);
      // The error text starts with write, the step name the test checks for.
      return tosk::Fail("write " + path + ": no space left on device");
    }
    return OsFileSystem::WriteFile(path, data, mode);
  }
  tosk::Status Rename(const std::string& from, const std::string& to) override {
    // Fails before any rename, after the full write succeeded; the test then expects no file but
    // the old one in the directory.
    if (fail_on_ == "rename") return tosk::Fail("rename " + from + " " + to + ": busy");
    return OsFileSystem::Rename(from, to);
  }

 private:
  std::string fail_on_;
};

// WriteFileAtomically must replace the file whole: after two writes only the second content, and
// no other file, is left in the directory.
TEST(MetricsTest, FileIsReplacedInOneStep) {
  tosk::TempDir dir;
  const std::string path = dir.Join("vardel.prom");
  framework::storage::OsFileSystem os(false);
  // umask 022 fixes the mask for the 0644 check; the old mask is restored right after the writes.
  const mode_t old_mask = umask(022);
  ASSERT_TRUE(WriteFileAtomically(os, path, "first\n", "1"));
  ASSERT_TRUE(WriteFileAtomically(os, path, "second\n", "1"));
  umask(old_mask);
  EXPECT_EQ(dir.ReadFile("vardel.prom"), "second\n");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"vardel.prom"});
  EXPECT_EQ(dir.Mode("vardel.prom"), mode_t{0644});  // readable by the collector

  // For each failing step the error must begin with the step's name, the old content must survive,
  // and no temporary file may be left behind.
  for (const char* step : {"write", "rename"}) {
    FailingFileSystem failing(step);
    auto s = WriteFileAtomically(failing, path, "third\n", "2");
    ASSERT_FALSE(s) << step;
    EXPECT_TRUE(s.error().What().starts_with(step)) << s.error().What();
    EXPECT_EQ(dir.ReadFile("vardel.prom"), "second\n") << step;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"vardel.prom"}) << step;
  }
}

}  // namespace
}  // namespace vardelctl

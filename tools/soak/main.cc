// vardel-soak: long runs of the built service against a real mosquitto on
// 127.0.0.1 (broker restarts, link cuts, power cuts, the history's saves, a
// malformed flood),
// each bounded in counts and time and printing one line of figures.
//
//   vardel-soak                  every scenario at its full counts (minutes)
//   vardel-soak --short          the same code with small counts (CI)
//   vardel-soak --scenario power-cuts --power-cuts 200 -v
//
// Exit status: 0 when every scenario passed, 1 when one failed, 2 for a
// malformed command line.
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "tools/soak/scenario.h"
#include "tosk/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The short run: the same scenarios with counts that fit the test command.
void ApplyShort(soak::Settings& s) {
  s.restarts = 3;
  s.cuts = 6;
  s.link_devices = 1500;
  s.power_cuts = 30;
  s.flood_messages = 10000;
}

}  // namespace

int main(int argc, char** argv) {
  soak::Settings settings;
#ifdef VARDEL_BINARY
  settings.vardel = VARDEL_BINARY;
#endif
  settings.seed = std::random_device{}();
  bool short_run = false;
  std::vector<std::string> only;
  std::map<std::string, soak::Outcome (*)(const soak::Settings&)> scenarios = {
      {"broker-restarts", soak::RunBrokerRestarts}, {"link-cuts", soak::RunLinkCuts},
      {"power-cuts", soak::RunPowerCuts},           {"history-saves", soak::RunHistorySaves},
      {"malformed-flood", soak::RunMalformedFlood},
  };
  const std::vector<std::string> order = {"broker-restarts", "link-cuts", "power-cuts",
                                          "history-saves", "malformed-flood"};

  CLI::App app{"Soak runs of the vardel service against a real broker on 127.0.0.1."};
  app.add_flag("--short", short_run, "Small counts (the test command's run)");
  app.add_option("--scenario", only, "Run only these scenarios")->check(CLI::IsMember(order));
  app.add_option("--vardel", settings.vardel, "The service binary")->check(CLI::ExistingFile);
  app.add_option("--seed", settings.seed, "Seed of the random choices (printed)");
  std::optional<int> restarts, cuts, link_devices, power_cuts, flood_messages, flood_rate;
  app.add_option("--restarts", restarts, "Broker restarts")->check(CLI::Range(1, 1000));
  app.add_option("--cuts", cuts, "Link cuts")->check(CLI::Range(1, 10000));
  app.add_option("--link-devices", link_devices, "Devices behind the link cuts' large replies")
      ->check(CLI::Range(1, 20000));
  app.add_option("--power-cuts", power_cuts, "SIGKILLs while settings change")
      ->check(CLI::Range(1, 100000));
  app.add_option("--flood", flood_messages, "Malformed messages")->check(CLI::Range(100, 10000000));
  app.add_option("--flood-rate", flood_rate, "Malformed messages a second")
      ->check(CLI::Range(1, 100000));
  app.add_flag("--huge-reply-topic", settings.huge_reply_topic,
               "Flood requests also ask for replies on a topic longer than MQTT allows");
  app.add_option("--flood-kind", settings.flood_kind,
                 "Only this kind of malformed message: 0 bad JSON, 1 deep nesting, 2 huge "
                 "values, 3 wrong types, 4 oversized topics")
      ->check(CLI::Range(0, 4));
  app.add_flag("--keep", settings.keep_dirs, "Keep a failed scenario's directory");
  app.add_flag("-v,--verbose", settings.verbose, "Progress lines");
  CLI11_PARSE(app, argc, argv);

  if (short_run) ApplyShort(settings);
  if (restarts) settings.restarts = *restarts;
  if (cuts) settings.cuts = *cuts;
  if (link_devices) settings.link_devices = *link_devices;
  if (power_cuts) settings.power_cuts = *power_cuts;
  if (flood_messages) settings.flood_messages = *flood_messages;
  if (flood_rate) settings.flood_rate = *flood_rate;
  if (settings.vardel.empty()) {
    fmt::print(stderr, "vardel-soak: no service binary; give --vardel\n");
    return 2;
  }
  // The soak's own clients reconnect often by design: only errors.
  tosk::log::SetLevel(tosk::log::Level::kError);
  signal(SIGPIPE, SIG_IGN);

  fmt::print("soak: {} run, seed {}, service {}\n", short_run ? "short" : "full", settings.seed,
             settings.vardel);
  std::fflush(stdout);
  const auto t0 = Clock::now();
  int failed = 0;
  for (const auto& name : order) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    const auto s0 = Clock::now();
    soak::Outcome o = scenarios[name](settings);
    o.seconds = std::chrono::duration<double>(Clock::now() - s0).count();
    fmt::print("soak {}: {} {} time={:.1f}s\n", o.name, o.failure ? "FAIL" : "PASS", o.figures,
               o.seconds);
    if (o.failure) {
      ++failed;
      fmt::print("  failure: {}\n", *o.failure);
    }
    std::fflush(stdout);
  }
  fmt::print("soak: {} in {:.1f}s\n", failed ? "FAILED" : "passed",
             std::chrono::duration<double>(Clock::now() - t0).count());
  return failed ? 1 : 0;
}

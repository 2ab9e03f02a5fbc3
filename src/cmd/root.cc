#include "src/cmd/root.h"

#include <fmt/ranges.h>

#include <memory>
#include <utility>

#include "framework/bootstrap/command_line.h"
#include "framework/bootstrap/logger.h"
#include "framework/bootstrap/notify.h"
#include "framework/bootstrap/stop_signals.h"
#include "framework/root/builder.h"
#include "framework/router/pattern.h"
#include "src/internal/ghost/routing.h"
#include "src/internal/health/change_feed.h"
#include "src/internal/routing/discovery.h"
#include "src/internal/vardel/routing.h"
#include "tosk/log.h"

namespace vardel::cmd {
namespace {

// The configuration service as the application's first resetter.
class ConfigResetter : public framework::root::Resetter {
 public:
  explicit ConfigResetter(std::shared_ptr<config::Service> s) : s_(std::move(s)) {}
  tosk::Status Reset() override { return s_->Reset(); }

 private:
  std::shared_ptr<config::Service> s_;
};

// Logs `message` at fatal level with `err` under "error"; the process's exit
// status for it, kExitFatal.
int Fatal(std::string_view message, const tosk::Error& err) {
  tosk::log::Fatal(message, {tosk::log::Err(err)});
  return kExitFatal;
}

}  // namespace

std::string_view FatalMessage(const tosk::Error& err, std::string_view otherwise) {
  for (const tosk::ErrorKind* kind : {&kErrPrimeObserverInit, &kErrStateLoad}) {
    if (err.Is(*kind)) return kind->Text();
  }
  return otherwise;
}

std::vector<std::string> Subscriptions() {
  return {framework::router::TopicPatternApplication(std::string(vardel::kServiceName)).String(),
          "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1", vardel::TopicPattern().String(),
          ghost::TopicPattern().String()};
}

std::string StatusText(bool connected, std::size_t things, std::size_t adapters) {
  return fmt::format("{}; {} things, {} adapters known",
                     connected ? "connected" : "not connected to the broker, reconnecting", things,
                     adapters);
}

tosk::Result<std::shared_ptr<framework::root::App>> Build(
    Factory& factory, const config::Config& cfg,
    std::shared_ptr<framework::bootstrap::Notifier> notifier) {
  auto builder = framework::root::NewCoreAppBuilder();
  auto mqtt = factory.GetMQTT();
  if (!mqtt) return tosk::Fail(mqtt.error());
  if (notifier) {
    // What systemctl status shows while running: the connection and the
    // size of the mirrored device list (consulted at the notifier's pace;
    // both reads are brief).
    auto store = factory.GetStore();
    if (!store) return tosk::Fail(store.error());
    notifier->SetStatusSource([transport = *mqtt, store = *store] {
      return StatusText(transport->IsConnected(), store->IndexedThings()->Things().size(),
                        store->Adapters().size());
    });
    builder.WithNotifier(std::move(notifier));
  }
  builder.WithMQTT(**mqtt);
  builder.WithServiceDiscovery(routing::GetDiscoveryResource());
  builder.WithTopicSubscription(Subscriptions());
  auto routes = factory.NewRoutes();
  if (!routes) return tosk::Fail(routes.error());
  builder.WithRouting(std::move(*routes));
  // The service's own events (status answers without "resp_to", change
  // events) come back on its subscription: nothing handles them, so they
  // are dropped before they take a place in the router's queue.
  builder.WithRouterConfig(
      {.buffer = cfg.mqtt_router_buffer_size,
       .filter = [](const std::string& topic, const tosk::Address&, const tosk::ToskMessage*) {
         return topic != health::kChangeReportTopic;
       }});
  auto tasks = factory.NewTasks();
  if (!tasks) return tosk::Fail(tasks.error());
  builder.WithTask(std::move(*tasks));
  auto services = factory.NewServices();
  if (!services) return tosk::Fail(services.error());
  builder.WithServices(std::move(*services));
  auto state = factory.GetState();
  if (!state) return tosk::Fail(state.error());
  auto config_service = factory.GetConfigService();
  auto book = factory.GetHealthBook();
  if (!book) return tosk::Fail(book.error());
  builder.WithResetter({std::make_shared<ConfigResetter>(config_service), *state, *book});
  return builder.Build();
}

int Execute(const framework::bootstrap::CommandLine& command_line) {
  // Help and a malformed command line end the process before anything starts.
  if (auto status = framework::bootstrap::ExitStatus(command_line)) {
    framework::bootstrap::PrintOutcome(command_line);
    return *status;
  }

  // SIGINT and SIGTERM are watched from here on, before any component starts
  // a thread (so every thread inherits their blocking and none is ended by
  // the default action): a signal during the start ends it, one after it
  // stops the application.
  framework::bootstrap::StopSignals stop_signals;

  // The components live until the application has stopped; then they go in
  // the reverse order of their making (also on a fatal return), so that
  // every thread a component still runs (ghost detections, event waits) is
  // stopped and joined before what it uses goes away.
  auto factory = std::make_unique<Factory>(command_line.configuration_directory);
  auto config_service = factory->GetConfigService();
  if (auto s = config_service->Load(); !s) {
    return Fatal("failed to load configuration", s.error());
  }
  const config::Config& cfg = config_service->Model();
  framework::bootstrap::InitializeLogger(cfg.log_file, cfg.log_level, cfg.log_format);
  // The fall-backs the loaded settings use, now that the logger is set up.
  config::LogFallbacks(config_service->Current());
  if (const auto& ignored = command_line.arguments; !ignored.empty()) {
    tosk::log::Debug("ignoring the arguments after the options",
                     {tosk::log::F("arguments", fmt::format("{}", fmt::join(ignored, " ")))});
  }

  // The service manager's notification socket (Type=notify): without
  // NOTIFY_SOCKET there is no notifier, no socket and no thread.
  std::shared_ptr<framework::bootstrap::Notifier> notifier;
  if (auto options = framework::bootstrap::NotifyOptionsFromEnvironment()) {
    auto opened = framework::bootstrap::Notifier::Open(std::move(*options));
    if (!opened) {
      tosk::log::Warn("notify: the service manager will not be notified",
                      {tosk::log::Err(opened.error())});
    } else {
      notifier = std::move(*opened);
      if (auto s = notifier->Start(); !s) {
        tosk::log::Warn("notify: no watchdog pings", {tosk::log::Err(s.error())});
      }
    }
  }

  int status = 0;
  auto app = Build(*factory, cfg, notifier);
  if (!app) {
    status = Fatal(FatalMessage(app.error(), "failed to build the application"), app.error());
  } else if (auto s = (*app)->Run(stop_signals.Token()); !s) {
    status = Fatal("the application has stopped with an error", s.error());
  }
  if (app) app->reset();
  // The status source reads the transport and the store: the notifier's
  // thread ends before they go.
  notifier.reset();
  factory.reset();
  return status;
}

}  // namespace vardel::cmd

// The component registry of the process: one slot per component, filled by
// its getter on first use and shared by every later caller. Used on the
// start-up thread only; components live until the process ends.
//
// Getters never end the process: a component that cannot be made is an
// error, passed on by every getter that needs it, and the entry point
// decides what to do with it.
#pragma once

#include <memory>
#include <vector>

#include "framework/event/manager.h"
#include "framework/prime/client.h"
#include "framework/prime/observer/observer.h"
#include "framework/root/app.h"
#include "framework/router/routing.h"
#include "framework/task/task.h"
#include "src/internal/config/service.h"
#include "src/internal/ghost/detector.h"
#include "src/internal/ghost/scheduler.h"
#include "src/internal/vardel/extractor.h"
#include "src/internal/vardel/state.h"
#include "src/internal/vardel/store.h"
#include "src/internal/vardel/watcher.h"
#include "tosk/mqtt_transport.h"
#include "tosk/sync_client.h"

namespace vardel::cmd {

// Kinds of the errors of getters whose failure the entry point reports with
// a fatal line of its own: the kind's text is that line's message, and the
// error's text is the cause's, unchanged.
inline constexpr tosk::ErrorKind kErrPrimeObserverInit{"failed to initialize prime observer"};
inline constexpr tosk::ErrorKind kErrStateLoad{"failed to load monitor state"};

class Factory {
 public:
  // The configuration service over the configuration directory (command
  // line) and the working directory. Not loaded here. Errors: the command
  // line's (framework::bootstrap::GetConfigurationDirectory).
  tosk::Result<std::shared_ptr<config::Service>> getConfigService();
  // The transport from the loaded settings: clean session, QoS 1 both ways,
  // default source "vardel". Created only; the application connects it.
  tosk::Result<tosk::MqttTransport*> getMQTT();
  // The home-database client: requests through a request client on the
  // transport, client name "vardel", 5-second time-out.
  tosk::Result<std::shared_ptr<framework::prime::Client>> getPrimeClient();
  std::shared_ptr<framework::event::Manager> getEventManager();
  // The mirror of the "device" component, refreshed after the configured
  // prime integrity check interval. Error of kind kErrPrimeObserverInit when
  // it cannot be made.
  tosk::Result<std::shared_ptr<framework::prime::observer::Observer>> getPrimeObserver();
  std::shared_ptr<const Extractor> getExtractor();
  // monitor.json in the working directory, loaded. Error of kind
  // kErrStateLoad when it cannot be loaded.
  tosk::Result<std::shared_ptr<State>> getState();
  tosk::Result<std::shared_ptr<Store>> getStore();
  tosk::Result<std::shared_ptr<framework::root::Service>> getStoreListener();
  tosk::Result<std::shared_ptr<Watcher>> getWatcher();
  tosk::Result<std::shared_ptr<ghost::Detector>> getGhostDetector();
  tosk::Result<std::shared_ptr<ghost::DetectionScheduler>> getGhostDetectionScheduler();

  // Fresh lists, made once by Build.
  tosk::Result<std::vector<framework::router::Routing>> newRouting();
  tosk::Result<std::vector<framework::task::Task>> newTasks();
  tosk::Result<std::vector<std::shared_ptr<framework::root::Service>>> newServices();

 private:
  std::shared_ptr<config::Service> configService_;
  std::unique_ptr<tosk::MqttTransport> mqtt_;
  std::unique_ptr<tosk::SyncClient> syncClient_;
  std::shared_ptr<framework::prime::Client> primeClient_;
  std::shared_ptr<framework::event::Manager> eventManager_;
  std::shared_ptr<framework::prime::observer::Observer> primeObserver_;
  std::shared_ptr<const Extractor> extractor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<framework::root::Service> storeListener_;
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<ghost::Detector> ghostDetector_;
  std::shared_ptr<ghost::DetectionScheduler> ghostDetectionScheduler_;
};

}  // namespace vardel::cmd

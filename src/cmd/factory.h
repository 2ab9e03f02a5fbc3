// The component registry of the process: one slot per component, filled by
// its getter on first use and shared by every later caller. Used on the
// start-up thread only; components live until the process ends.
//
// getPrimeObserver and getState end the process (fatal log, status 1) when
// their component cannot be made: "failed to initialize prime observer",
// "failed to load monitor state".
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

// Logs `message` at fatal level with `err` under "error" and ends the process
// with status 1, stopping nothing.
[[noreturn]] void Fatal(std::string_view message, const tosk::Error& err);

class Factory {
 public:
  // The configuration service over the configuration directory (command
  // line) and the working directory. Not loaded here.
  std::shared_ptr<config::Service> getConfigService();
  // The transport from the loaded settings: clean session, QoS 1 both ways,
  // default source "vardel". Created only; the application connects it.
  tosk::Result<tosk::MqttTransport*> getMQTT();
  // The home-database client: requests through a request client on the
  // transport, client name "vardel", 5-second time-out.
  tosk::Result<std::shared_ptr<framework::prime::Client>> getPrimeClient();
  std::shared_ptr<framework::event::Manager> getEventManager();
  // The mirror of the "device" component, refreshed after the configured
  // prime integrity check interval.
  tosk::Result<std::shared_ptr<framework::prime::observer::Observer>> getPrimeObserver();
  std::shared_ptr<const Extractor> getExtractor();
  // monitor.json in the working directory, loaded.
  std::shared_ptr<State> getState();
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

// The one implementation of App (internal to the root package).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/bootstrap/notify.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/root/app.h"
#include "framework/router/router.h"
#include "framework/task/manager.h"
#include "tosk/bus.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace framework::root {

class AppImpl : public App, public std::enable_shared_from_this<AppImpl> {
 public:
  // `bus` (not owned) must outlive the application.
  AppImpl(tosk::Bus& bus, std::shared_ptr<lifecycle::Lifecycle> lifecycle,
          std::unique_ptr<task::Manager> tasks, std::vector<std::shared_ptr<Service>> services,
          std::vector<std::shared_ptr<Resetter>> resetters);
  ~AppImpl() override;

  tosk::Status Reset() override;
  tosk::Status Run() override;
  tosk::Status Run(std::stop_token stop) override;
  tosk::Status Start() override;
  tosk::Status Start(std::stop_token stop) override;
  tosk::Status Stop() override;
  tosk::Status Wait() override;

  // Set by the builder before the application is handed out.
  void SetRouting(std::vector<std::string> topics, std::unique_ptr<router::Router> router);
  bool HasResetters() const { return !resetters_.empty(); }
  // Set by the builder after SetRouting, when the service manager is told of
  // the application's progress: adds the router's and the transport's
  // liveness probes, removed again by the destructor.
  void SetNotifier(std::shared_ptr<bootstrap::Notifier> notifier);
  // Starts Reset on a thread of its own, at most once; later calls do nothing.
  void ResetInBackground();
  // Distinct subscription topics in first-seen order.
  std::vector<std::string> Topics() const;

 private:
  // What a start has done so far.
  struct Started {
    bool mqtt = false;
    std::size_t services = 0;
    bool router = false;
    std::vector<std::string> topics;
  };
  tosk::Status DoStart(std::stop_token stop) VARDEL_REQUIRES(life_mu_);
  // Stops what a start abandoned on a stop request had started.
  tosk::Status CancelStart(const Started& started) VARDEL_REQUIRES(life_mu_);
  tosk::Status DoStop() VARDEL_REQUIRES(life_mu_);
  tosk::Status DoReset() VARDEL_REQUIRES(life_mu_);
  tosk::Status PassErr(tosk::Status result) VARDEL_EXCLUDES(wait_mu_);

  // Serialises Start, Stop and Reset.
  tosk::Mutex life_mu_ VARDEL_ACQUIRED_BEFORE(wait_mu_);
  bool running_ VARDEL_GUARDED_BY(life_mu_) = false;

  // Hand-off of a stop/reset result to Wait: a generation count bumped by
  // every completed stop or reset, and the latest result.
  tosk::Mutex wait_mu_;
  tosk::CondVar wait_cv_;
  std::uint64_t generation_ VARDEL_GUARDED_BY(wait_mu_) = 0;
  tosk::Status last_result_ VARDEL_GUARDED_BY(wait_mu_);

  tosk::Bus* const mqtt_;  // not owned, never null
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::vector<std::string> topic_subscriptions_;
  std::unique_ptr<router::Router> message_router_;
  std::unique_ptr<task::Manager> task_manager_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Resetter>> resetters_;

  std::shared_ptr<bootstrap::Notifier> notifier_;  // null: nobody to tell

  std::atomic<bool> reset_started_{false};
  std::jthread reset_thread_;
};

}  // namespace framework::root

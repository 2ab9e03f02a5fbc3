/*
 * Runs one thread per handler; each thread pulls events from its handler's own manager
 * subscription and passes them to that handler's processor. Start subscribes every handler and
 * spawns its jthread inside RunState's critical section. Stop, under the same lock, unsubscribes
 * every handler first so no new events are queued, then requests stop, which wakes the blocked
 * Recv, then joins by clearing the vector. Each thread captures its processor and queue by value,
 * so it never reads handlers_ or threads_.
 */
#include "framework/event/listener.h"

#include <pthread.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "framework/lifecycle/run_state.h"
#include "tosk/log.h"
#include "tosk/utils/panic.h"

namespace framework::event {
namespace {

class FunctionProcessor final : public Processor {
 public:
  explicit FunctionProcessor(std::function<void(const EventPtr&)> fn) : fn_(std::move(fn)) {}
  void Process(const EventPtr& event) override {
    if (fn_) fn_(event);
  }

 private:
  std::function<void(const EventPtr&)> fn_;
};

// The loop of one handler's thread.
void Serve(std::stop_token stop, const ProcessorPtr& processor, const EventChPtr& events) {
  pthread_setname_np(pthread_self(), "event-listener");
  while (!stop.stop_requested()) {
    std::optional<EventPtr> event = events->Recv(stop);
    if (!event.has_value()) return;  // stopped (or the queue was closed)
    // Stop may have been requested while an event arrived; such an event is left unprocessed, so
    // Stop does not wait on new work.
    if (stop.stop_requested()) return;
    // A null processor still drains its queue, dropping each event; null events are skipped.
    if (processor == nullptr || *event == nullptr) continue;
    // The error callback can dereference *event for the domain and class fields because null
    // events never reach this call.
    tosk::RunGuarded(
        [&] { processor->Process(*event); },
        [&](const std::string& what, const std::string& stack) {
          tosk::log::Error(
              "event listener: panic occurred while processing the event: " + what,
              {tosk::log::F("stack", stack), tosk::log::F("domain", (*event)->Domain()),
               tosk::log::F("class", (*event)->Class())});
        });
  }
}

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(std::shared_ptr<Manager> manager, std::vector<Handler> handlers)
      : manager_(std::move(manager)), handlers_(std::move(handlers)) {}

  // Stop's kErrAlreadyStopped result is discarded, so destroying a listener that was never
  // started, or is already stopped, does nothing.
  ~ListenerImpl() override { (void)Stop(); }

  tosk::Status Start() override {
    return run_state_.Start([this] {
      threads_.reserve(handlers_.size());
      for (const Handler& h : handlers_) {
        EventChPtr events = manager_->Subscribe(h.sub_id, h.buffer, h.filters);
        tosk::log::Info("event listener: started listening for events with subscriber ID " +
                        h.sub_id);
        threads_.emplace_back([processor = h.processor, events](std::stop_token stop) {
          Serve(stop, processor, events);
        });
      }
    });
  }

  tosk::Status Stop() override {
    return run_state_.Stop([this] {
      for (const Handler& h : handlers_) manager_->Unsubscribe(h.sub_id);
      for (std::jthread& t : threads_) t.request_stop();
      // Destroying each std::jthread joins it, so Stop returns only after every Serve loop has
      // finished its current Process call.
      threads_.clear();  // joins
    });
  }

 private:
  const std::shared_ptr<Manager> manager_;
  const std::vector<Handler> handlers_;
  // Whether the listener is started; its lock serialises Start and Stop and
  // guards threads_, which only they touch. That lock is RunState's own,
  // held while the work it is given runs, which the analysis cannot see:
  // threads_ is not annotated.
  lifecycle::RunState run_state_{
      lifecycle::RunStateErrors{&kErrAlreadyStarted, &kErrAlreadyStopped}};
  std::vector<std::jthread> threads_;
};

}  // namespace

ProcessorPtr ProcessorFn(std::function<void(const EventPtr&)> fn) {
  return std::make_shared<FunctionProcessor>(std::move(fn));
}

Handler NewHandler(ProcessorPtr processor, std::string sub_id, std::size_t buffer,
                   Filters filters) {
  return Handler{std::move(processor), std::move(sub_id), buffer, std::move(filters)};
}

std::unique_ptr<Listener> NewListener(std::shared_ptr<Manager> manager,
                                      std::vector<Handler> handlers) {
  return std::make_unique<ListenerImpl>(std::move(manager), std::move(handlers));
}

}  // namespace framework::event

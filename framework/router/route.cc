/*
 * Implements Route matching and Answer: Matches tests each set match field against the message,
 * and Answer runs the route's function through RunLocked, then hands the outcome to DecideReply.
 * The locker is taken before the function runs and released by a scope guard, so an exception out
 * of process still unlocks it.
 */
#include "framework/router/route.h"

#include <string>
#include <utility>

namespace framework::router {
namespace {

// Releases a taken locker when the processing ends, also by an exception.
class LockRelease {
 public:
  explicit LockRelease(Locker* locker) : locker_(locker) {}
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  ~LockRelease() {
    if (locker_ != nullptr) locker_->Unlock();
  }

 private:
  Locker* locker_;
};

// A refused Lock returns before the guard exists, so Unlock is never called for it; with no locker
// the guard holds null and does nothing.
ProcessResult RunLocked(const Route& route, const tosk::Message& message) {
  Locker* locker = route.handler.locker.get();
  if (locker != nullptr && !locker->Lock()) {
    return tosk::Fail(tosk::Error(std::string(kLockedErrorText)));
  }
  LockRelease release(locker);
  if (!route.process) return std::optional<tosk::ToskMessage>();
  return route.process(message);
}

}  // namespace

bool Matches(const Route& route, const tosk::Message& message) {
  const tosk::ToskMessage* payload = message.payload.get();
  if (!route.type.empty() && (payload == nullptr || payload->type != route.type)) return false;
  if (!route.service.empty() && (payload == nullptr || payload->service != route.service)) {
    return false;
  }
  if (!route.topic.empty() && message.topic != route.topic) return false;
  if (!route.resource_type.empty() &&
      (message.addr == nullptr || message.addr->resource_type != route.resource_type)) {
    return false;
  }
  // not_type and not_service reject only on an actual equal value; with no payload there is
  // nothing to compare, so the message passes.
  if (!route.not_type.empty() && payload != nullptr && payload->type == route.not_type) {
    return false;
  }
  if (!route.not_service.empty() && payload != nullptr && payload->service == route.not_service) {
    return false;
  }
  return true;
}

std::optional<Reply> Answer(const Route& route, const tosk::Message& message,
                            bool preserve_global_prefix) {
  return DecideReply(message, route.handler, RunLocked(route, message), preserve_global_prefix);
}

}  // namespace framework::router

// The store's listener: rebuilds the store's lists whenever the home-database
// observer announces a change of the devices.
//
// One handler, subscriber id "device_store", a queue of 10 events, the filter
// WaitForDeviceChange (a fetch of the device component, or a device added,
// deleted or edited). Each event runs the store's refresh(true); a failure is
// logged at error level as "store: failed to refresh devices" with the error
// in the field "error". After each successful refresh (also one that
// changed nothing) the listener runs its after-refresh action, when it has
// one. Events that arrive while the queue is full are dropped by the event
// manager (a later change refreshes all the same).
//
// Thread safety: see framework/event/listener.h; refreshes and the
// after-refresh action run on the listener's one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "framework/event/listener.h"
#include "framework/event/manager.h"
#include "src/internal/vardel/store.h"

namespace vardel {

inline constexpr const char* kStoreSubscriberID = "device_store";
inline constexpr std::size_t kStoreListenerBuffer = 10;

// Run on the listener's thread after each successful refresh. It holds up
// the next refresh while it runs, so it must not wait for anything slow
// (the service's action publishes the watcher's requests without waiting
// for the answers, see Watcher::AskNewAdapters); it reports its own
// failures and must not throw.
using AfterRefresh = std::function<void()>;

// A stopped listener; the application starts and stops it. Neither pointer
// may be null; `after_refresh` may be empty (nothing runs after a refresh).
std::unique_ptr<framework::event::Listener> NewStoreListener(
    std::shared_ptr<Store> store, std::shared_ptr<framework::event::Manager> event_manager,
    AfterRefresh after_refresh = nullptr);

}  // namespace vardel

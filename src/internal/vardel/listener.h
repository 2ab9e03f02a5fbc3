// The store's listener: rebuilds the store's lists whenever the home-database
// observer announces a change of the devices.
//
// One handler, subscriber id "device_store", a queue of 10 events, the filter
// WaitForDeviceChange (a fetch of the device component, or a device added,
// deleted or edited). Each event runs the store's refresh(true); a failure is
// logged at error level as "store: failed to refresh devices" with the error
// in the field "error". Events that arrive while the queue is full are
// dropped by the event manager (a later change refreshes all the same).
//
// Thread safety: see framework/event/listener.h; refreshes run on the
// listener's one thread.
#pragma once

#include <cstddef>
#include <memory>

#include "framework/event/listener.h"
#include "framework/event/manager.h"
#include "src/internal/vardel/store.h"

namespace vardel {

inline constexpr const char* kStoreSubscriberID = "device_store";
inline constexpr std::size_t kStoreListenerBuffer = 10;

// A stopped listener; the application starts and stops it. Neither argument
// may be null.
std::unique_ptr<framework::event::Listener> NewStoreListener(
    std::shared_ptr<Store> store, std::shared_ptr<framework::event::Manager> event_manager);

}  // namespace vardel

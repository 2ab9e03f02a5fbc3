/*
 * Wires the store's refresh to device-change events. One handler's processor refreshes the store
 * and then, only on success, runs the optional after-refresh action.
 */
#include "src/internal/vardel/listener.h"

#include <utility>

#include "framework/prime/observer/event.h"
#include "tosk/log.h"

namespace vardel {

std::unique_ptr<framework::event::Listener> NewStoreListener(
    std::shared_ptr<Store> store, std::shared_ptr<framework::event::Manager> event_manager,
    AfterRefresh after_refresh) {
  auto processor = framework::event::ProcessorFn(
      [store = std::move(store),
       after_refresh = std::move(after_refresh)](const framework::event::EventPtr&) {
        if (auto s = store->Refresh(true); !s) {
          tosk::log::Error("store: failed to refresh devices", {tosk::log::Err(s.error())});
          // Returning here skips the after-refresh action for a refresh that failed.
          return;
        }
        if (after_refresh) after_refresh();
      });
  std::vector<framework::event::Handler> handlers;
  handlers.push_back(
      framework::event::NewHandler(std::move(processor), kStoreSubscriberID, kStoreListenerBuffer,
                                   {framework::prime::observer::WaitForDeviceChange()}));
  return framework::event::NewListener(std::move(event_manager), std::move(handlers));
}

}  // namespace vardel

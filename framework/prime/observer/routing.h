// The route of `ostrel`'s change notifications to the observer.
//
// RouteEvtPD7Notify takes the messages on "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1"
// with service "ostrel" and type "evt.pd7.notify" and hands each to
// HandleEvtPD7Notify, which reads its Notify and applies it with
// Observer::Update. It sends no reply; its failures are logged by the router
// and never answered (silent errors):
//   "observer: failed to read a prime notification: <cause>",
//   "observer: failed to process a prime notification: <cause>".
//
// Thread safety: the handler may run on several router workers at once; the
// observer serialises the updates.
#pragma once

#include <memory>

#include "framework/prime/observer/observer.h"
#include "framework/router/route.h"

namespace framework::prime::observer {

// `observer` must not be null.
router::Route RouteEvtPD7Notify(std::shared_ptr<Observer> observer);

router::ProcessFn HandleEvtPD7Notify(std::shared_ptr<Observer> observer);

}  // namespace framework::prime::observer

// SyncClient: request/response over the publish/subscribe transport.
//
// SendReqRespTosk publishes a request and waits a bounded time for the
// message that answers it: the first received message whose corid is the
// request's uid (from any subscribed topic), or one on the response topic
// whose type and service are both empty. Each call has its own channel on the
// transport (a queue of 10 under a new UUID), its own listener thread and,
// optionally, its own subscription to the response topic; nothing of a call
// remains on the transport once it has returned (with autoSubscribe).
//
// While a call lasts, its queue receives every message the transport
// receives; the listener keeps the queue drained until the call's clean-up
// closes it, so a call never holds up the transport's other consumers.
//
// Overlapping calls with the same response topic share the subscription: the
// first to end unsubscribes it, and the other then relies on a broader
// subscription of the service covering the response topic.
//
// Log lines begin with "<SyncClient> ".
//
// Thread safety: calls may run concurrently from any threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/mqtt_transport.h"

namespace tosk {

// Error values of SendReqRespTosk, recognisable with Error::Is.
const Error& ErrSubscriptionFailed();  // "subscription failed"
const Error& ErrPublishingFailed();    // "publishing failed"
const Error& ErrRequestTimedOut();     // "request timed out"

class SyncClient {
 public:
  // Keeps a reference to `transport`, which must outlive the client.
  explicit SyncClient(MqttTransport& transport) : mqttTransport_(transport) {}

  // Publishes `request` on `requestTopic` (PublishToTopic; an empty "src" is
  // filled with the transport's default source) and waits up to `timeout` for
  // the answer, which is returned (shared read-only with the transport's other
  // consumers). When `responseTopic` is non-empty it is subscribed first; with
  // `autoSubscribe` it is unsubscribed again when the call ends, without it
  // the subscription stays.
  // Errors: ErrSubscriptionFailed (subscribing failed and autoSubscribe is
  // false), ErrPublishingFailed (the transport refused the request at once,
  // for example when not connected), ErrRequestTimedOut (no answer in time).
  // The causes are logged.
  Result<std::shared_ptr<const ToskMessage>> SendReqRespTosk(const std::string& requestTopic,
                                                             const std::string& responseTopic,
                                                             const ToskMessage& request,
                                                             std::chrono::milliseconds timeout,
                                                             bool autoSubscribe);

 private:
  MqttTransport& mqttTransport_;
};

inline std::unique_ptr<SyncClient> NewSyncClient(MqttTransport& transport) {
  return std::make_unique<SyncClient>(transport);
}

}  // namespace tosk

#include "tosk/sync_client.h"

#include <optional>
#include <stop_token>
#include <thread>

#include "tosk/log.h"
#include "tosk/utils/chan.h"
#include "tosk/utils/uuid.h"

namespace tosk {
namespace {

constexpr std::size_t kInboundCapacity = 10;

using Handoff = Chan<std::shared_ptr<const ToskMessage>>;

std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// Takes messages from `inbound` until the first match, offers it on
// `handoff` for at most `timeout`, then discards whatever else arrives until
// the queue is closed (an unread queue would hold up the transport's
// dispatch for every other consumer).
void startResponseListener(std::stop_token st, const MessageCh& inbound, Handoff& handoff,
                           const std::string& expectedType, const std::string& expectedService,
                           const std::string& responseTopic, const std::string& requestUid,
                           std::chrono::milliseconds timeout) {
  log::Debug("<SyncClient> Msg listener is started");
  bool matched = false;
  while (std::optional<Message> m = inbound->Recv(st)) {
    if (matched || !m->Payload) continue;
    const ToskMessage& rec = *m->Payload;
    bool byType =
        rec.Type == expectedType && rec.Service == expectedService && m->Topic == responseTopic;
    // An empty uid answers nothing: every event without corid would match it.
    bool byCorid = !requestUid.empty() && rec.CorrelationID == requestUid;
    if (!byType && !byCorid) continue;
    matched = true;
    handoff.SendFor(m->Payload, timeout);
  }
}

}  // namespace

const Error& ErrSubscriptionFailed() {
  static const Error e("subscription failed");
  return e;
}

const Error& ErrPublishingFailed() {
  static const Error e("publishing failed");
  return e;
}

const Error& ErrRequestTimedOut() {
  static const Error e("request timed out");
  return e;
}

Result<std::shared_ptr<const ToskMessage>> SyncClient::SendReqRespTosk(
    const std::string& requestTopic, const std::string& responseTopic, const ToskMessage& request,
    std::chrono::milliseconds timeout, bool autoSubscribe) {
  const std::string name = utils::NewUUID();
  MessageCh inbound = NewMessageCh(kInboundCapacity);
  Handoff handoff(0);
  mqttTransport_.RegisterChannel(name, inbound);

  std::jthread listener([&, inbound](std::stop_token st) {
    startResponseListener(st, inbound, handoff, /*expectedType=*/"", /*expectedService=*/"",
                          responseTopic, request.UID, timeout);
  });

  auto cleanup = [&] {
    if (autoSubscribe && !responseTopic.empty()) {
      if (auto st = mqttTransport_.Unsubscribe(responseTopic); !st) {
        log::Error("<SyncClient> error unsubscribing from topic:" + st.error().What(),
                   {log::F("topic", responseTopic), log::Err(st.error())});
      }
    }
    mqttTransport_.UnregisterChannel(name);
    inbound->Close();
    handoff.Close();
    listener.join();
  };

  if (!responseTopic.empty()) {
    if (auto st = mqttTransport_.Subscribe(responseTopic); !st) {
      log::Error("<SyncClient> error subscribing to topic:" + st.error().What(),
                 {log::F("topic", responseTopic), log::Err(st.error())});
      if (!autoSubscribe) {
        cleanup();
        return Fail(ErrSubscriptionFailed());
      }
    }
  }

  ToskMessage req = request;
  if (auto st = mqttTransport_.PublishToTopic(requestTopic, req); !st) {
    log::Error("<SyncClient> error publishing to topic:" + st.error().What(),
               {log::F("topic", requestTopic), log::Err(st.error())});
    cleanup();
    return Fail(ErrPublishingFailed());
  }

  std::optional<std::shared_ptr<const ToskMessage>> answer = handoff.RecvFor(timeout);
  if (!answer || !*answer) {
    log::Info("<SyncClient> No response from queue for " + Seconds(timeout),
              {log::F("topic", requestTopic)});
    cleanup();
    return Fail(ErrRequestTimedOut());
  }
  cleanup();
  return *answer;
}

}  // namespace tosk

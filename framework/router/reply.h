// The reply decision: the one place that turns what a route did with a
// request into the record the router publishes, and where it goes.
//
// DecideReply takes the request, the route's HandlerConfig and the outcome of
// the route's processing function:
//
//   - a reply payload: published as it is;
//   - nothing: nothing is published, or, with confirm_success, a success
//     report "evt.success.report" (val_t "null", props "cmd_topic",
//     "cmd_service", "cmd_type");
//   - an error: logged at error level as
//       "handler failed to process incoming message"
//     with the fields error, topic (the request's topic text), service and
//     type; then, unless silent_errors is set, an error report
//     "evt.error.report" with the string value
//     "failed to process incoming message" and the props "msg" (the error's
//     text), "cmd_topic", "cmd_service", "cmd_type". A report whose reply
//     address (below, before "resp_to") has the resource type "dev" carries
//     the storage strategy "skip" unless it has a storage setting already.
//
// Reports are made in reply to the request: their corid is the request's uid
// and their serv is the request's serv.
//
// The address is chosen once:
//   1. the reply address: a copy of default_address when set, else of the
//      request's address, with message type "evt" and no global prefix; a
//      request on pt:j1/mt:cmd/rt:app/rn:vardel/ad:1 is answered on
//      pt:j1/mt:evt/rt:app/rn:vardel/ad:1;
//   2. the request's "resp_to" instead, when it has one. A "resp_to" that
//      does not parse is logged at error level as
//        "failed to parse respond to topic address"
//      with the fields error, topic (the request's address) and message (the
//      request as JSON), and nothing is published;
//   3. with preserve_global_prefix, the request address's global prefix.
// A payload without a corid goes out with the request's uid as its corid.
//
// Ownership: a Reply owns its record and shares the payloads, which are never
// changed after DecideReply made them (the router hands the record to its
// stats callback and publishes the payload).
//
// Thread safety: DecideReply keeps no state; it may be called from any number
// of threads at once. It never throws on its own.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "tosk/address.h"
#include "tosk/error.h"
#include "tosk/message.h"

namespace framework::router {

inline constexpr std::string_view kSuccessReportType = "evt.success.report";
inline constexpr std::string_view kErrorReportType = "evt.error.report";
inline constexpr std::string_view kErrorReportValue = "failed to process incoming message";
inline constexpr std::string_view kHandlerFailedLog = "handler failed to process incoming message";
inline constexpr std::string_view kRespToParseFailedLog =
    "failed to parse respond to topic address";

// The outcome of a route's processing function: a reply payload or nothing,
// or an error.
using ProcessResult = tosk::Result<std::optional<tosk::ToskMessage>>;

// Refuses a request while another operation holds it (see route.h).
class Locker {
 public:
  virtual ~Locker() = default;
  // True when taken; false when another operation holds it (the request is
  // then refused and Unlock is not called for it).
  virtual bool Lock() = 0;
  // Releases what a successful Lock took.
  virtual void Unlock() = 0;
};

// How a route answers; a plain value, part of the Route.
struct HandlerConfig {
  std::optional<tosk::Address> default_address;  // where replies go when set (see above)
  bool silent_errors = false;                    // log processing errors, publish no error report
  bool confirm_success = false;    // report success when the processing returns nothing
  std::shared_ptr<Locker> locker;  // refuses requests while held elsewhere (null: none)
};

// What to publish for one request and one route.
struct Reply {
  // The route's record: its payload as the processing function or the report
  // made it (corid not filled in) and the reply address before "resp_to" and
  // the global prefix. What the router's stats callback sees, and the topic
  // the log line of a failed publication names.
  tosk::Message record;
  // Where the payload goes; none when the request's "resp_to" does not parse
  // (nothing is published then).
  std::optional<tosk::Address> address;
  // What goes on the bus: record.payload itself when it has a corid (or the
  // request has no uid), else a copy with the request's uid as corid.
  std::shared_ptr<const tosk::ToskMessage> payload;
};

// The reply to `request` (which should have a payload; one without is read as
// an empty record) for a route answering with `handler` whose processing
// ended in `outcome`; nothing when there is nothing to publish. Logs the
// lines described above.
std::optional<Reply> DecideReply(const tosk::Message& request, const HandlerConfig& handler,
                                 ProcessResult outcome, bool preserve_global_prefix);

}  // namespace framework::router

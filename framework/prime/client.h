// The pd7 client: reads components of the hub's device database from
// `ostrel`.
//
// A request is a "cmd.pd7.request" message (service "ostrel", value type
// "object", value a Request) published on pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1
// with "resp_to" set to this service's response topic
// (pt:j1/mt:rsp/rt:app/<client name>/ad:1) and "src" set to the client name;
// the answer's value is a Response whose "param" holds one member per
// requested component. `ostrel` also publishes an "evt.pd7.notify" message
// (value a Notify) after every change of its database.
//
//   auto client = prime::NewClient(toskSyncClient, "vardel");
//   tosk::Result<prime::Devices> devices = client->GetDevices();
//
// An answer that reports a failure ("success" false, or non-empty "errors")
// fails a get request (ErrRequestFailed): its components are not what was
// asked for, and a caller must not take it for an empty database. A set
// request returns the Response as read, whatever it reports.
//
// Nothing is logged or retried here; every failure is returned.
//
// Thread safety: a Client holds no state that changes after construction;
// calls may run concurrently, each exchange kept apart by the tosk::SyncClient.
// Request, Response and Notify are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/prime/json_read.h"
#include "framework/prime/json_value.h"
#include "framework/prime/model.h"
#include "framework/prime/state.h"
#include "framework/prime/type.h"
#include "tosk/error.h"
#include "tosk/json_writer.h"
#include "tosk/message.h"

namespace tosk {
class SyncClient;
}

namespace framework::prime {

inline constexpr std::string_view kRequestType = "cmd.pd7.request";
inline constexpr std::string_view kNotifyType = "evt.pd7.notify";
inline constexpr std::string_view kOstrelService = "ostrel";
// The command topic of `ostrel`, where requests go.
inline constexpr std::string_view kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1";
// The event topic of `ostrel`, where its notifications come from.
inline constexpr std::string_view kNotifyTopic = "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1";
// How long a request waits for its answer.
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// ---- Records ------------------------------------------------------------------

// The JSON text of one member, kept unparsed (checked and compacted). Empty
// when the member was absent; "null" when it was JSON null.
struct RawMessage {
  std::string text;
  bool operator==(const RawMessage&) const = default;
};

// Reads any JSON value into `out` as its compact text.
tosk::Status ReadValue(JsonIn v, RawMessage& out);

struct RequestParam {
  int32_t id = 0;                       // "id", left out when 0
  std::vector<std::string> components;  // "components", left out when empty
};

// The value of a "cmd.pd7.request" message.
struct Request {
  std::string cmd;                    // "cmd": "get" or "set"
  JsonValue component;                // "component": null in a get request
  std::optional<RequestParam> param;  // "param", left out when unset
  JsonValue request_id;               // "requestId", left out when null
  JsonValue id;                       // "id", left out when null: the target of a set
};

// Writes the members in the order cmd, component, param, requestId, id.
void WriteJson(tosk::JsonWriter& w, const Request& request);
// The compact JSON text of `request`. Cannot fail (no floating-point
// numbers are written); the Result is the writer's.
tosk::Result<std::string> ToJson(const Request& request);

// The value of the answer to a request.
struct Response {
  JsonValue errors;                                          // "errors"
  std::string cmd;                                           // "cmd"
  std::map<std::string, RawMessage, std::less<>> param_raw;  // "param": component -> JSON text
  JsonValue request_id;                                      // "requestId"
  std::optional<bool> success;                               // "success"; unset when absent/null
  JsonValue id;                                              // "id"

  // Each reads the component of its name from param_raw. A component that
  // param_raw lacks gives an empty list or an unset record, without error;
  // JSON null gives the same, except GetOstrelServices, which then gives a
  // record with nothing set.
  // Error: "response: failed to unmarshal component <name>: <cause>".
  tosk::Result<Devices> GetDevices() const;
  tosk::Result<Things> GetThings() const;
  tosk::Result<Rooms> GetRooms() const;
  tosk::Result<Areas> GetAreas() const;
  tosk::Result<std::optional<House>> GetHouse() const;
  tosk::Result<std::optional<Hub>> GetHub() const;
  tosk::Result<Shortcuts> GetShortcuts() const;
  tosk::Result<Modes> GetModes() const;
  tosk::Result<Timers> GetTimers() const;
  tosk::Result<std::optional<OstrelServices>> GetOstrelServices() const;
  tosk::Result<std::optional<State>> GetState() const;
  // All eleven components, read in the order of kComponents; the first
  // failure is returned.
  tosk::Result<ComponentSet> GetAll() const;

  // Fails with ErrRequestFailed, wrapped as "response: request failed:
  // <errors>", when "success" is false or "errors" holds anything but null,
  // "", [] or {}. <errors> is the JSON text of "errors", or "success is
  // false" when "errors" is empty. A response without "success" and without
  // errors passes.
  tosk::Status CheckSucceeded() const;
};

// The value of an "evt.pd7.notify" message.
struct Notify {
  JsonValue errors;        // "errors"
  std::string cmd;         // "cmd": "add", "edit", "delete", ...
  std::string component;   // "component"
  RawMessage param_raw;    // "param": the record after the change
  RawMessage changes_raw;  // "changes", not interpreted
  bool success = false;    // "success", not interpreted
  JsonValue id;            // "id": the changed record's id (number or string)

  // Each reads param_raw into a new record when Component equals the reader's
  // component name exactly; for any other component it returns nullptr and
  // no error. A null "param" gives a record with nothing set; a missing one
  // fails. GetHubMode reads only for component "hub" with ID the string
  // "mode".
  // Error: "notify: failed to unmarshal component <name>: <cause>".
  tosk::Result<std::shared_ptr<const Device>> GetDevice() const;
  tosk::Result<std::shared_ptr<const Thing>> GetThing() const;
  tosk::Result<std::shared_ptr<const Room>> GetRoom() const;
  tosk::Result<std::shared_ptr<const Area>> GetArea() const;
  tosk::Result<std::shared_ptr<const House>> GetHouse() const;
  tosk::Result<std::shared_ptr<const Hub>> GetHub() const;
  tosk::Result<std::shared_ptr<const HubMode>> GetHubMode() const;
  tosk::Result<std::shared_ptr<const Shortcut>> GetShortcut() const;
  tosk::Result<std::shared_ptr<const Mode>> GetMode() const;
  tosk::Result<std::shared_ptr<const Timer>> GetTimer() const;
  tosk::Result<std::shared_ptr<const OstrelServices>> GetService() const;

  // The id as an integer: a JSON number truncated toward zero, or a string
  // of decimal digits with an optional sign. Errors: "notify: id is nil"
  // (absent or null); "notify: id is of unsupported type <kind>" (bool,
  // array, object); "notify: id <number> is out of range" (a number outside
  // the 32-bit range); for a string, the parser's error
  // ("parsing \"<text>\": invalid syntax" or "... value out of range").
  tosk::Result<int32_t> ParseIntegerID() const;
};

// Read a Response / Notify from JSON (decode.h's rules; other keys ignored).
tosk::Status ReadValue(JsonIn v, Response& out);
tosk::Status ReadValue(JsonIn v, Notify& out);

// Reads the raw object value of `message` (its "val" when "val_t" is
// "object"). Neither type, service, "success" nor "errors" is looked at.
// Error: "response: failed to unmarshal message value: <cause>".
tosk::Result<Response> ResponseFromMessage(const tosk::ToskMessage& message);

// Reads the raw object value of a received message.
// Error: "notify: failed to unmarshal message value: <cause>".
tosk::Result<Notify> NotifyFromMessage(const tosk::Message& message);

// The kind of every failure of Response::CheckSucceeded, whose texts start
// with the kind's text: "response: request failed: <errors>" or
// "response: request failed: success is false".
inline constexpr tosk::ErrorKind kErrRequestFailed{"response: request failed"};

// ---- Request client -------------------------------------------------------------

// ---- Client ------------------------------------------------------------------

// Each get operation sends one "get" request and reads its answer.
// Errors of every get operation:
//   "prime client: error while sending get request for components <names>:
//    <cause>" (the exchange failed or timed out; <names> joined with ", ");
//   "prime client: error while parsing get response for components <names>:
//    <cause>" (the answer is not a Response, or reports a failure; see
//    Response::CheckSucceeded);
//   the Response reader's error for a component that does not read.
class Client {
 public:
  virtual ~Client() = default;

  virtual tosk::Result<Devices> GetDevices() = 0;
  virtual tosk::Result<Things> GetThings() = 0;
  virtual tosk::Result<Rooms> GetRooms() = 0;
  virtual tosk::Result<Areas> GetAreas() = 0;
  virtual tosk::Result<std::optional<House>> GetHouse() = 0;
  virtual tosk::Result<std::optional<Hub>> GetHub() = 0;
  virtual tosk::Result<Shortcuts> GetShortcuts() = 0;
  virtual tosk::Result<Modes> GetModes() = 0;
  virtual tosk::Result<Timers> GetTimers() = 0;
  virtual tosk::Result<std::optional<OstrelServices>> GetOstrelServices() = 0;
  virtual tosk::Result<std::optional<State>> GetState() = 0;

  // Requests the given components (none: "param" is an empty object) and
  // reads all eleven from the answer. A name outside kComponents fails with
  // "prime client: invalid component <name>" before anything is sent.
  virtual tosk::Result<ComponentSet> GetComponents(const std::vector<std::string>& components) = 0;
  // GetComponents of every component.
  virtual tosk::Result<ComponentSet> GetAll() = 0;

  // Send a "set" request for a shortcut (id a number) or a mode (id the mode
  // name) and return the answer as read, success or not. Errors:
  //   "prime client: error while sending set request for component <name>:
  //    <cause>";
  //   "prime client: error while parsing set response for component <name>:
  //    <cause>".
  virtual tosk::Result<Response> RunShortcut(int32_t shortcut_id) = 0;
  virtual tosk::Result<Response> ChangeMode(const std::string& mode) = 0;
};

// A client named `client_name` (the source of every request and the resource
// name of the response topic) sending through `sync_client` (not owned; must
// outlive the client) and waiting `timeout` for each answer (a negative one
// counts as zero). Each exchange subscribes the response topic if needed
// (tosk::SyncClient's autoSubscribe); the errors of an exchange are those of
// tosk::SyncClient::SendReqRespTosk.
std::shared_ptr<Client> NewClient(tosk::SyncClient& sync_client, std::string client_name,
                                  std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace framework::prime

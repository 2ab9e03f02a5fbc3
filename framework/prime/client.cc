/*
 * Sends pd7 get and set requests to `ostrel` and reads its answers and notifications. A Request is
 * written to JSON by WriteJson and sent by ClientImpl through a tosk::SyncClient. The answer is
 * read into a Response, which keeps each "param" member as compacted raw JSON and decodes a
 * component only when its getter is called. Get operations run SendGet, then
 * Response::CheckSucceeded, then a getter; set operations run SendSet and return the Response
 * unchecked. Notify values come from event messages, and their getters decode param_raw only when
 * the notified component name matches.
 */
#include "framework/prime/client.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "framework/prime/decode.h"
#include "tosk/address.h"
#include "tosk/json_reader.h"
#include "tosk/sync_client.h"

namespace framework::prime {

// ---- Records ------------------------------------------------------------------

tosk::Status ReadValue(JsonIn v, RawMessage& out) {
  // Takes the member's JSON text as it was received, so any kind of value (object, list, string,
  // null) can be kept without decoding it.
  std::string_view raw;
  if (auto err = tosk::RawJsonText(v).get(raw); err) return tosk::Fail(tosk::JsonError(err));
  std::string compact;
  compact.reserve(raw.size());
  // A failed compaction leaves `out` untouched. A successful one removes insignificant whitespace:
  // `[ {"id" : 1} ]` is stored as `[{"id":1}]`.
  if (!AppendCompactChecked(raw, compact)) return tosk::Fail("json: invalid JSON text");
  out.text = std::move(compact);
  return tosk::Ok();
}

namespace {

// Pairs each JSON key with the member it fills, for ReadRecord. param_raw is a map, so each
// "param" member lands under its own component name.
constexpr FieldReader kResponseFields[] = {
    Field<&Response::errors>("errors"),   Field<&Response::cmd>("cmd"),
    Field<&Response::param_raw>("param"), Field<&Response::request_id>("requestId"),
    Field<&Response::success>("success"), Field<&Response::id>("id"),
};

// The Notify counterpart: "param" and "changes" go into RawMessage fields and stay undecoded until
// a getter needs them.
constexpr FieldReader kNotifyFields[] = {
    Field<&Notify::errors>("errors"),
    Field<&Notify::cmd>("cmd"),
    Field<&Notify::component>("component"),
    Field<&Notify::param_raw>("param"),
    Field<&Notify::changes_raw>("changes"),
    Field<&Notify::success>("success"),
    Field<&Notify::id>("id"),
};

}  // namespace

tosk::Status ReadValue(JsonIn v, Response& out) {
  return ReadRecord(v, out, "Response", kResponseFields);
}

tosk::Status ReadValue(JsonIn v, Notify& out) {
  return ReadRecord(v, out, "Notify", kNotifyFields);
}

namespace {

// True for the values that report no error: null, "", [] and {}.
bool IsEmptyValue(const JsonValue& v) {
  // Compares the value's text, so only these four exact texts count as empty. Any other value,
  // such as "mode unknown" or [1], makes CheckSucceeded fail.
  return v.IsNull() || v.Text() == "\"\"" || v.Text() == "[]" || v.Text() == "{}";
}

// The JSON value of a text.
JsonValue StringValue(std::string_view s) {
  // AppendJsonString quotes and escapes the text, so `sleep "deep"` becomes a valid JSON string
  // before it is parsed. A text that did not parse would give null.
  std::string text;
  tosk::AppendJsonString(text, s);
  return JsonValue::Parse(text).value_or(JsonValue());
}

// Formats the number in decimal and parses it back, so a shortcut id of 7 is written as the bare
// number 7.
JsonValue IntegerValue(int64_t n) {
  return JsonValue::Parse(fmt::format("{}", n)).value_or(JsonValue());
}

}  // namespace

void WriteJson(tosk::JsonWriter& w, const Request& request) {
  w.BeginObject();
  w.Member("cmd", request.cmd);
  // Always written, even when null, which is why every get request carries "component":null.
  w.Key("component");
  w.Raw(request.component.Text());
  if (request.param) {
    w.Key("param");
    w.BeginObject();
    // An id of 0 is skipped, which leaves get params with only "components". GetComponents({})
    // therefore produces "param":{}.
    if (request.param->id != 0) w.Member("id", request.param->id);
    if (!request.param->components.empty()) {
      w.Key("components");
      w.StringArray(request.param->components);
    }
    w.EndObject();
  }
  // Both members are written as raw JSON. SendSet fills id, so RunShortcut(7) writes "id":7 and
  // ChangeMode writes a quoted string.
  if (!request.request_id.IsNull()) {
    w.Key("requestId");
    w.Raw(request.request_id.Text());
  }
  if (!request.id.IsNull()) {
    w.Key("id");
    w.Raw(request.id.Text());
  }
  w.EndObject();
}

// Wraps WriteJson with a fresh writer; Finish yields the finished text.
tosk::Result<std::string> ToJson(const Request& request) {
  tosk::JsonWriter w;
  WriteJson(w, request);
  return w.Finish();
}

// ---- Response ------------------------------------------------------------------

namespace {

// Reads the member `name` of `param` into `out`; `out` stays as it is when
// there is no such member.
template <class T>
tosk::Status ReadComponent(const std::map<std::string, RawMessage, std::less<>>& param,
                           std::string_view name, T& out) {
  // The map uses std::less<>, whose transparent lookup lets find take a string_view without
  // building a std::string.
  auto it = param.find(name);
  if (it == param.end()) return tosk::Ok();
  if (auto s = ReadJson(it->second.text, out); !s) {
    return tosk::Fail(
        tosk::Error::Wrapf(s.error(), "response: failed to unmarshal component {}: ", name));
  }
  return tosk::Ok();
}

template <class T>
tosk::Result<T> ReadList(const Response& r, std::string_view name) {
  // `out` starts default-constructed, so an absent component comes back as an empty list or an
  // unset optional.
  T out;
  if (auto s = ReadComponent(r.param_raw, name, out); !s) return tosk::Fail(s.error());
  return out;
}

}  // namespace

tosk::Result<Devices> Response::GetDevices() const {
  return ReadList<Devices>(*this, kComponentDevice);
}
tosk::Result<Things> Response::GetThings() const {
  return ReadList<Things>(*this, kComponentThing);
}
tosk::Result<Rooms> Response::GetRooms() const { return ReadList<Rooms>(*this, kComponentRoom); }
tosk::Result<Areas> Response::GetAreas() const { return ReadList<Areas>(*this, kComponentArea); }
tosk::Result<std::optional<House>> Response::GetHouse() const {
  return ReadList<std::optional<House>>(*this, kComponentHouse);
}
tosk::Result<std::optional<Hub>> Response::GetHub() const {
  return ReadList<std::optional<Hub>>(*this, kComponentHub);
}
tosk::Result<Shortcuts> Response::GetShortcuts() const {
  return ReadList<Shortcuts>(*this, kComponentShortcut);
}
tosk::Result<Modes> Response::GetModes() const { return ReadList<Modes>(*this, kComponentMode); }
tosk::Result<Timers> Response::GetTimers() const {
  return ReadList<Timers>(*this, kComponentTimer);
}
tosk::Result<std::optional<OstrelServices>> Response::GetOstrelServices() const {
  std::optional<OstrelServices> out;
  // An absent member gives an unset optional. A present member, even null, gives a record, unlike
  // the other optional getters.
  if (!param_raw.contains(kComponentService)) return out;
  // A null member gives a record with nothing set, not an unset one.
  out.emplace();
  if (auto s = ReadComponent(param_raw, kComponentService, *out); !s) return tosk::Fail(s.error());
  return out;
}
tosk::Result<std::optional<State>> Response::GetState() const {
  return ReadList<std::optional<State>>(*this, kComponentState);
}

tosk::Result<ComponentSet> Response::GetAll() const {
  ComponentSet set;
  // Moves the value out of a successful Result into the set's field; a failed Result passes its
  // error on.
  auto take = [](auto result, auto& into) -> tosk::Status {
    if (!result) return tosk::Fail(result.error());
    into = std::move(*result);
    return tosk::Ok();
  };
  // Each later read runs only while `s` is still ok, so the first failure stops the rest. For
  // example, a malformed "room" means areas and everything after it are never decoded.
  tosk::Status s = take(GetDevices(), set.devices);
  if (s) s = take(GetThings(), set.things);
  if (s) s = take(GetRooms(), set.rooms);
  if (s) s = take(GetAreas(), set.areas);
  if (s) s = take(GetHouse(), set.house);
  if (s) s = take(GetHub(), set.hub);
  if (s) s = take(GetShortcuts(), set.shortcuts);
  if (s) s = take(GetModes(), set.modes);
  if (s) s = take(GetTimers(), set.timers);
  if (s) s = take(GetOstrelServices(), set.services);
  if (s) s = take(GetState(), set.state);
  if (!s) return tosk::Fail(s.error());
  return set;
}

tosk::Status Response::CheckSucceeded() const {
  // "errors" is checked before "success". An answer with errors "mode unknown" and success false
  // therefore reports `response: request failed: "mode unknown"`. Both failures carry
  // kErrRequestFailed so callers can test for it with Is().
  const bool failed = success.has_value() && !*success;
  if (!IsEmptyValue(errors)) {
    return tosk::Fail(
        tosk::Error::Format(kErrRequestFailed, "{}: {}", kErrRequestFailed.Text(), errors.Text()));
  }
  if (failed) {
    return tosk::Fail(
        tosk::Error::Format(kErrRequestFailed, "{}: success is false", kErrRequestFailed.Text()));
  }
  return tosk::Ok();
}

tosk::Result<Response> ResponseFromMessage(const tosk::ToskMessage& message) {
  Response r;
  // Only the object value is read. As the tests show, a message whose value type is not object
  // gives empty text and "unexpected end of JSON input".
  if (auto s = ReadJson(message.GetRawObjectValue(), r); !s) {
    return tosk::Fail(
        tosk::Error::Wrapf(s.error(), "response: failed to unmarshal message value: "));
  }
  return r;
}

// ---- Notify ------------------------------------------------------------------

namespace {

template <class T>
tosk::Result<std::shared_ptr<const T>> ReadNotified(const Notify& n, std::string_view name) {
  // The name must match exactly, including letter case ("Device" does not match "device"). A
  // mismatch is a success with a null pointer, not an error.
  if (n.component != name) return std::shared_ptr<const T>();
  auto record = std::make_shared<T>();
  // A missing "param" leaves the text empty, so decoding fails. A "param" of null decodes into a
  // default record.
  if (auto s = ReadJson(n.param_raw.text, *record); !s) {
    return tosk::Fail(
        tosk::Error::Wrapf(s.error(), "notify: failed to unmarshal component {}: ", name));
  }
  // Converts to a pointer to const, so every holder shares the same unchangeable record.
  return std::shared_ptr<const T>(std::move(record));
}

}  // namespace

tosk::Result<std::shared_ptr<const Device>> Notify::GetDevice() const {
  return ReadNotified<Device>(*this, kComponentDevice);
}
tosk::Result<std::shared_ptr<const Thing>> Notify::GetThing() const {
  return ReadNotified<Thing>(*this, kComponentThing);
}
tosk::Result<std::shared_ptr<const Room>> Notify::GetRoom() const {
  return ReadNotified<Room>(*this, kComponentRoom);
}
tosk::Result<std::shared_ptr<const Area>> Notify::GetArea() const {
  return ReadNotified<Area>(*this, kComponentArea);
}
tosk::Result<std::shared_ptr<const House>> Notify::GetHouse() const {
  return ReadNotified<House>(*this, kComponentHouse);
}
tosk::Result<std::shared_ptr<const Hub>> Notify::GetHub() const {
  return ReadNotified<Hub>(*this, kComponentHub);
}
tosk::Result<std::shared_ptr<const HubMode>> Notify::GetHubMode() const {
  // The id must be a JSON string whose decoded text is exactly "mode". An id of 1, null, or
  // "Mode", or one that fails to decode, gives a null pointer without error.
  if (this->id.GetKind() != JsonValue::Kind::kString) return std::shared_ptr<const HubMode>();
  std::string id;
  if (!ReadJson(this->id.Text(), id) || id != "mode") return std::shared_ptr<const HubMode>();
  // Hub-mode notifications come under component "hub", so the hub name gates the read while
  // "param" is decoded as a HubMode.
  return ReadNotified<HubMode>(*this, kComponentHub);
}
tosk::Result<std::shared_ptr<const Shortcut>> Notify::GetShortcut() const {
  return ReadNotified<Shortcut>(*this, kComponentShortcut);
}
tosk::Result<std::shared_ptr<const Mode>> Notify::GetMode() const {
  return ReadNotified<Mode>(*this, kComponentMode);
}
tosk::Result<std::shared_ptr<const Timer>> Notify::GetTimer() const {
  return ReadNotified<Timer>(*this, kComponentTimer);
}
tosk::Result<std::shared_ptr<const OstrelServices>> Notify::GetService() const {
  return ReadNotified<OstrelServices>(*this, kComponentService);
}

tosk::Result<int32_t> Notify::ParseIntegerID() const {
  constexpr auto kMin = std::numeric_limits<int32_t>::min();
  constexpr auto kMax = std::numeric_limits<int32_t>::max();
  switch (id.GetKind()) {
    case JsonValue::Kind::kNull:
      return tosk::Fail("notify: id is nil");
    case JsonValue::Kind::kNumber: {
      // A number text that does not parse as a double is also reported as out of range.
      auto d = tosk::ParseFloatText(id.Text());
      if (!d) return tosk::Fail(fmt::format("notify: id {} is out of range", id.Text()));
      // Truncates toward zero and then checks the int32 bounds: 42.9 gives 42, -3.5 gives -3, 1e3
      // gives 1000, and 4294967296 fails.
      const double t = std::trunc(*d);
      if (t < kMin || t > kMax) {
        return tosk::Fail(fmt::format("notify: id {} is out of range", id.Text()));
      }
      return static_cast<int32_t>(t);
    }
    case JsonValue::Kind::kString: {
      std::string text;
      // Decodes the JSON string to its text. `quoted` re-encodes it for error messages, e.g.
      // `parsing "12a": invalid syntax`.
      if (auto s = ReadJson(id.Text(), text); !s) return tosk::Fail(s.error());
      std::string quoted;
      tosk::AppendJsonString(quoted, text);
      std::string_view digits = text;
      bool negative = false;
      // Only one leading sign is removed. "+-1" leaves "-1", which then fails the digit check.
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      // Rejects the empty string and any non-digit, including spaces, so " 12" and "abc" are
      // invalid syntax.
      if (digits.empty() ||
          !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return tosk::Fail(fmt::format("parsing {}: invalid syntax", quoted));
      }
      // The digits are parsed as an int64 before the sign is applied. "-2147483648" becomes
      // 2147483648 and then -2147483648, which fits. Twenty digits overflow int64, give no value,
      // and are reported as out of range.
      auto n = tosk::ParseInt64Text(digits);
      if (n && negative) *n = -*n;
      if (!n || *n < kMin || *n > kMax) {
        return tosk::Fail(fmt::format("parsing {}: value out of range", quoted));
      }
      return static_cast<int32_t>(*n);
    }
    default:
      return tosk::Fail(
          fmt::format("notify: id is of unsupported type {}", KindName(id.GetKind())));
  }
}

tosk::Result<Notify> NotifyFromMessage(const tosk::Message& message) {
  Notify n;
  // A message without a payload is read as empty text, which fails with "unexpected end of JSON
  // input".
  const std::string_view raw =
      message.payload ? std::string_view(message.payload->GetRawObjectValue()) : "";
  if (auto s = ReadJson(raw, n); !s) {
    return tosk::Fail(tosk::Error::Wrapf(s.error(), "notify: failed to unmarshal message value: "));
  }
  return n;
}

// ---- Request client -------------------------------------------------------------

namespace {

// Builds component lists for error texts: {"room","device"} gives "room, device", and an empty
// list gives "".
std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

class ClientImpl final : public Client {
 public:
  // response_topic_ is built from client_name_, which is declared earlier and so is already
  // initialized. For "vardel" the topic is pt:j1/mt:rsp/rt:app/rn:vardel/ad:1.
  ClientImpl(tosk::SyncClient& sync_client, std::string client_name,
             std::chrono::milliseconds timeout)
      : sync_client_(sync_client),
        client_name_(std::move(client_name)),
        request_topic_(kRequestTopic),
        response_topic_(tosk::Address{.payload_type = std::string(tosk::kPayloadTypeJson),
                                      .msg_type = std::string(tosk::kMsgTypeRsp),
                                      .resource_type = std::string(tosk::kResourceTypeApp),
                                      .resource_name = client_name_,
                                      .resource_address = "1"}
                            .ToString()),
        timeout_(timeout) {}

  tosk::Result<Devices> GetDevices() override {
    return Get<Devices>(kComponentDevice, &Response::GetDevices);
  }
  tosk::Result<Things> GetThings() override {
    return Get<Things>(kComponentThing, &Response::GetThings);
  }
  tosk::Result<Rooms> GetRooms() override {
    return Get<Rooms>(kComponentRoom, &Response::GetRooms);
  }
  tosk::Result<Areas> GetAreas() override {
    return Get<Areas>(kComponentArea, &Response::GetAreas);
  }
  tosk::Result<std::optional<House>> GetHouse() override {
    return Get<std::optional<House>>(kComponentHouse, &Response::GetHouse);
  }
  tosk::Result<std::optional<Hub>> GetHub() override {
    return Get<std::optional<Hub>>(kComponentHub, &Response::GetHub);
  }
  tosk::Result<Shortcuts> GetShortcuts() override {
    return Get<Shortcuts>(kComponentShortcut, &Response::GetShortcuts);
  }
  tosk::Result<Modes> GetModes() override {
    return Get<Modes>(kComponentMode, &Response::GetModes);
  }
  tosk::Result<Timers> GetTimers() override {
    return Get<Timers>(kComponentTimer, &Response::GetTimers);
  }
  tosk::Result<std::optional<OstrelServices>> GetOstrelServices() override {
    return Get<std::optional<OstrelServices>>(kComponentService, &Response::GetOstrelServices);
  }
  tosk::Result<std::optional<State>> GetState() override {
    return Get<std::optional<State>>(kComponentState, &Response::GetState);
  }

  tosk::Result<ComponentSet> GetComponents(const std::vector<std::string>& components) override {
    for (const auto& name : components) {
      // Every name is checked before anything is sent, and the first invalid name is the one
      // reported.
      if (!IsComponent(name))
        return tosk::Fail(fmt::format("prime client: invalid component {}", name));
    }
    auto response = SendGet(components);
    if (!response) return tosk::Fail(response.error());
    // Response::GetAll decodes all eleven members whatever was requested, so components the answer
    // carries unasked are filled as well.
    return response->GetAll();
  }

  tosk::Result<ComponentSet> GetAll() override {
    // Sends the names in kComponents order, which is the order the request's "components" list
    // shows.
    return GetComponents(std::vector<std::string>(kComponents.begin(), kComponents.end()));
  }

  tosk::Result<Response> RunShortcut(int32_t shortcut_id) override {
    return SendSet(kComponentShortcut, IntegerValue(shortcut_id));
  }

  tosk::Result<Response> ChangeMode(const std::string& mode) override {
    return SendSet(kComponentMode, StringValue(mode));
  }

 private:
  // Sends a get request for the one component, then applies the matching Response getter through
  // the member pointer.
  template <class T>
  tosk::Result<T> Get(std::string_view component, tosk::Result<T> (Response::*read)() const) {
    auto response = SendGet({std::string(component)});
    if (!response) return tosk::Fail(response.error());
    return ((*response).*read)();
  }

  // Sends `request` and waits for the answer.
  tosk::Result<std::shared_ptr<const tosk::ToskMessage>> Send(const Request& request) {
    // ToJson's text becomes the object value of a message with type kRequestType and service
    // kOstrelService.
    auto value = ToJson(request);
    if (!value) return tosk::Fail(value.error());
    tosk::ToskMessage message = tosk::NewObjectMessage(
        std::string(kRequestType), std::string(kOstrelService), tosk::RawJson{std::move(*value)},
        std::nullopt, std::nullopt, nullptr);
    // Sets "resp_to" and "src" so that `ostrel` answers on this client's topic.
    message.response_to_topic = response_topic_;
    message.source = client_name_;
    // The final true asks the SyncClient to subscribe the response topic when needed. The call
    // waits at most timeout_ for the correlated answer.
    return sync_client_.SendReqRespTosk(request_topic_, response_topic_, message, timeout_, true);
  }

  tosk::Result<Response> SendGet(const std::vector<std::string>& components) {
    Request request{.cmd = "get", .param = RequestParam{.components = components}};
    auto answer = Send(request);
    if (!answer) {
      return tosk::Fail(tosk::Error::Wrapf(
          answer.error(),
          "prime client: error while sending get request for components {}: ", Join(components)));
    }
    auto response = ResponseFromMessage(**answer);
    // A value that fails to read and a response that reports failure share the same "parsing get
    // response" wrapper.
    tosk::Status checked = response ? response->CheckSucceeded() : tosk::Fail(response.error());
    if (!checked) {
      return tosk::Fail(tosk::Error::Wrapf(
          checked.error(),
          "prime client: error while parsing get response for components {}: ", Join(components)));
    }
    return response;
  }

  tosk::Result<Response> SendSet(std::string_view component, JsonValue id) {
    // The component name becomes a JSON string, and `id` names the target: the shortcut number or
    // the mode name.
    Request request{.cmd = "set", .component = StringValue(component), .id = std::move(id)};
    auto answer = Send(request);
    if (!answer) {
      return tosk::Fail(tosk::Error::Wrapf(
          answer.error(),
          "prime client: error while sending set request for component {}: ", component));
    }
    // The answer's success and errors are not checked here, so a refused set still returns its
    // Response.
    auto response = ResponseFromMessage(**answer);
    if (!response) {
      return tosk::Fail(tosk::Error::Wrapf(
          response.error(),
          "prime client: error while parsing set response for component {}: ", component));
    }
    return response;
  }

  // Borrowed, not owned. The other fields are const, so nothing changes after construction.
  tosk::SyncClient& sync_client_;
  const std::string client_name_;
  const std::string request_topic_;
  const std::string response_topic_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Client> NewClient(tosk::SyncClient& sync_client, std::string client_name,
                                  std::chrono::milliseconds timeout) {
  // Clamps a negative timeout to zero before constructing the client.
  return std::make_shared<ClientImpl>(sync_client, std::move(client_name),
                                      std::max(timeout, std::chrono::milliseconds::zero()));
}

}  // namespace framework::prime

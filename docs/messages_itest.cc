// The examples of docs/messages.md against the built vardel service, the
// simulated hub (vardel-hubsim, its nodes never changing, no ghost of its own)
// and a private mosquitto: every marked example is valid, every documented
// command is answered in the documented shape, the documented inputs have
// their effect, and what the service sends on its own has the documented
// shape. Values are not compared (they change from run to run), keys are.
//
// The examples are the fenced blocks whose info string is
// "json <role> <topic>" (docs/messages.md, "Keeping this reference true"):
//   request  a command a peer publishes on <topic>; the next marked block is
//            its reply;
//   reply    the answer to the block before it, published on <topic>;
//   input    a message the service takes without answering;
//   sent     a message the service publishes on its own.
// The device-health messages (change event, history query) are checked by
// MessagesReference.NewHealthMessages alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/broker.h"
#include "testing/child_process.h"
#include "testing/mqtt_probe.h"
#include "testing/wait.h"
#include "tools/hubsim/simulator.h"
#include "tosk/address.h"
#include "tosk/message.h"
#include "tosk/utils/time.h"
#include "tosk/utils/uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr const char* kServiceCommandTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
constexpr const char* kTesterTopic = "pt:j1/mt:rsp/rt:app/rn:docs-tester/ad:1";
constexpr const char* kErrorReportType = "evt.error.report";
// Objects whose keys are names chosen by the data (a device's services by
// their names): each entry is checked against the example's first entry.
const std::set<std::string> kFreelyNamedKeys = {"services"};
// The types of the device-health messages, checked by NewHealthMessages only.
const std::set<std::string> kHealthTypes = {"cmd.device_status.get_history",
                                            "evt.device_status.change_report"};
// How long the service may take for a watcher pass (every 30 s) to ask an
// adapter.
constexpr std::chrono::milliseconds kWatcherBound = 45s;
constexpr std::chrono::milliseconds kAnswerBound = 10s;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- JSON -------------------------------------------------------------------

// A parsed JSON value; object members keep their order.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // the content of a string
  std::vector<Json> items;
  // The members of an object: keys[i] names values[i]. (Two lists: a
  // std::pair cannot hold the type being defined.)
  std::vector<std::string> keys;
  std::vector<Json> values;

  // The member `key` of an object, or null.
  const Json* Member(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
  // The text of the string member `key`; "" when there is none.
  std::string Text(std::string_view key) const {
    const Json* m = Member(key);
    return m != nullptr && m->kind == Kind::kString ? m->text : std::string();
  }
};

const char* KindName(Json::Kind kind) {
  switch (kind) {
    case Json::Kind::kNull:
      return "null";
    case Json::Kind::kBool:
      return "bool";
    case Json::Kind::kNumber:
      return "number";
    case Json::Kind::kString:
      return "string";
    case Json::Kind::kArray:
      return "array";
    case Json::Kind::kObject:
      return "object";
  }
  return "?";
}

Json FromElement(simdjson::dom::element element) {
  Json out;
  simdjson::dom::array array;
  simdjson::dom::object object;
  std::string_view text;
  bool flag = false;
  if (element.get_array().get(array) == simdjson::SUCCESS) {
    out.kind = Json::Kind::kArray;
    for (simdjson::dom::element item : array) out.items.push_back(FromElement(item));
  } else if (element.get_object().get(object) == simdjson::SUCCESS) {
    out.kind = Json::Kind::kObject;
    for (simdjson::dom::key_value_pair member : object) {
      out.keys.emplace_back(member.key);
      out.values.push_back(FromElement(member.value));
    }
  } else if (element.get_string().get(text) == simdjson::SUCCESS) {
    out.kind = Json::Kind::kString;
    out.text = std::string(text);
  } else if (element.get_bool().get(flag) == simdjson::SUCCESS) {
    out.kind = Json::Kind::kBool;
  } else if (element.is_null()) {
    out.kind = Json::Kind::kNull;
  } else {
    out.kind = Json::Kind::kNumber;
  }
  return out;
}

// The value of the JSON text, or the parser's error text.
tosk::Result<Json> ParseJson(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(simdjson::padded_string(text)).get(root); err) {
    return tosk::Fail(simdjson::error_message(err));
  }
  return FromElement(root);
}

// The JSON text without white space outside strings.
std::string Minified(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (simdjson::minify(text.data(), text.size(), out.data(), length)) return std::string(text);
  out.resize(length);
  return out;
}

// Adds to `diffs` every place where `actual` differs in shape from `example`:
// a key the one has and the other lacks, or another kind of value. A null on
// either side stands for any value. The elements of an array are compared
// with the example's first element; the entries of a freely named object
// with the example's first entry.
void CompareShape(const Json& example, const Json& actual, const std::string& path,
                  std::vector<std::string>& diffs, bool freely_named = false) {
  if (example.kind == Json::Kind::kNull || actual.kind == Json::Kind::kNull) return;
  if (example.kind != actual.kind) {
    diffs.push_back(path + ": documented as " + KindName(example.kind) + ", sent as " +
                    KindName(actual.kind));
    return;
  }
  if (example.kind == Json::Kind::kArray) {
    if (example.items.empty()) return;
    for (size_t i = 0; i < actual.items.size(); ++i) {
      CompareShape(example.items.front(), actual.items[i], path + "[" + std::to_string(i) + "]",
                   diffs);
    }
    return;
  }
  if (example.kind != Json::Kind::kObject) return;
  if (freely_named) {
    if (example.values.empty()) return;
    for (size_t i = 0; i < actual.keys.size(); ++i) {
      CompareShape(example.values.front(), actual.values[i], path + "." + actual.keys[i], diffs);
    }
    return;
  }
  for (size_t i = 0; i < example.keys.size(); ++i) {
    const std::string& key = example.keys[i];
    const Json& value = example.values[i];
    const Json* got = actual.Member(key);
    if (got == nullptr) {
      diffs.push_back(path + "." + key + ": documented, not sent");
      continue;
    }
    CompareShape(value, *got, path + "." + key, diffs, kFreelyNamedKeys.contains(key));
  }
  for (const std::string& key : actual.keys) {
    if (example.Member(key) == nullptr)
      diffs.push_back(path + "." + key + ": sent, not documented");
  }
}

// Adds to `diffs` every element of an array in `value` whose shape differs
// from the first element's (CompareShape): the examples show every element
// of a list in one shape, so that the first stands for all.
void CompareArrayElements(const Json& value, const std::string& path,
                          std::vector<std::string>& diffs) {
  for (size_t i = 0; i < value.items.size(); ++i) {
    const std::string at = path + "[" + std::to_string(i) + "]";
    if (i > 0) CompareShape(value.items.front(), value.items[i], at, diffs);
    CompareArrayElements(value.items[i], at, diffs);
  }
  for (size_t i = 0; i < value.keys.size(); ++i) {
    CompareArrayElements(value.values[i], path + "." + value.keys[i], diffs);
  }
}

// ---- The reference ----------------------------------------------------------

// One fenced "json" block of the reference.
struct Block {
  int line = 0;       // of the opening fence
  std::string role;   // "request", "reply", "input", "sent"; "" for an unmarked block
  std::string topic;  // of a marked block
  std::string text;   // the JSON text
  Json json;          // the parsed text (null when it does not parse)
  bool parsed = false;

  std::string Type() const { return json.Text("type"); }
  std::string Where() const { return "docs/messages.md:" + std::to_string(line); }
};

const std::string& ReferencePath() {
  static const std::string kPath = std::string(VARDEL_SOURCE_DIR) + "/docs/messages.md";
  return kPath;
}

std::vector<Block> ReadBlocks() {
  std::vector<Block> blocks;
  std::istringstream in(ReadAll(ReferencePath()));
  std::string line;
  int number = 0;
  std::optional<Block> open;
  while (std::getline(in, line)) {
    ++number;
    if (open) {
      if (line == "```") {
        auto json = ParseJson(open->text);
        open->parsed = json.has_value();
        if (json) open->json = std::move(*json);
        blocks.push_back(std::move(*open));
        open.reset();
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (!line.starts_with("```json")) continue;
    open.emplace();
    open->line = number;
    std::istringstream info(line.substr(3));
    std::string language;
    info >> language >> open->role >> open->topic;
  }
  return blocks;
}

bool IsHealthBlock(const Block& b) { return kHealthTypes.contains(b.Type()); }

// A message seen on the broker.
struct Seen {
  std::string topic;
  std::string payload;
  Json json;
};

// ---- The fixture -----------------------------------------------------------------

// The broker, the simulated hub and the service, shared by the test cases;
// a probe records every message on the broker from before the service starts.
class MessagesReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    blocks_ = new std::vector<Block>(ReadBlocks());
    seen_ = new std::vector<Seen>();
    dir_ =
        new fs::path(fs::temp_directory_path() / ("vardel-docs-itest-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "work");
    fs::create_directories(*dir_ / "conf");
    auto broker = tosk::TestBroker::Start();
    ASSERT_TRUE(broker) << broker.error().What();
    broker_ = broker->release();
    // Adapters are asked at every watcher pass; a ghost is chased at once and
    // again at every device event.
    std::ofstream(*dir_ / "conf" / "config.json")
        << R"({"mqtt_server_uri":")" << broker_->Uri()
        << R"(","mqtt_client_id_prefix":"vardel-docs","log_level":"debug",)"
        << R"("mqtt_router_buffer_size":10,"adapter_polling_interval":"1s",)"
        << R"("adapter_integrity_check_interval":"1s","ghost_detection":{"ostrel_delay":"200ms",)"
        << R"("workers":1,"initial_backoff":"0s","repeated_backoff":"0s","final_backoff":"0s"}})";

    auto probe = tosk::MqttProbe::Connect(broker_->Uri(), "docs-itest-probe");
    ASSERT_TRUE(probe) << probe.error().What();
    probe_ = probe->release();
    ASSERT_TRUE(probe_->Subscribe("#"));

    hubsim_ = new tosk::ChildProcess(HUBSIM_BINARY,
                                     {"--broker", broker_->Uri(), "--period", "0s", "--no-ghost"},
                                     *dir_ / "work", *dir_ / "hubsim.out", *dir_ / "hubsim.err");
    // The service asks for the devices once at start: the hub must be there.
    ASSERT_TRUE(tosk::WaitUntil(
        [&] { return hubsim_->Err().find("simulated hub running") != std::string::npos; }, 20s,
        50ms))
        << hubsim_->Err();
    vardel_ = new tosk::ChildProcess(VARDEL_BINARY, {"-c", (*dir_ / "conf").string()},
                                     *dir_ / "work", *dir_ / "vardel.out", *dir_ / "vardel.err");

    // Settled: every simulated node has a status.
    const size_t nodes = hubsim::Simulator({}, hubsim::Simulator::Clock::now()).Nodes().size();
    const bool settled = tosk::WaitUntil(
        [&] {
          auto report = StatusReport(2s);
          return report && report->items.size() == nodes;
        },
        60s, 200ms);
    ASSERT_TRUE(settled) << "no complete status report\nservice: " << vardel_->Err();
  }

  static void TearDownTestSuite() {
    for (tosk::ChildProcess* p : {vardel_, hubsim_}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      (void)p->Wait(15s);
      delete p;
    }
    vardel_ = hubsim_ = nullptr;
    delete probe_;
    probe_ = nullptr;
    delete broker_;
    broker_ = nullptr;
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
    delete seen_;
    seen_ = nullptr;
    delete blocks_;
    blocks_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(broker_ && probe_ && vardel_ && vardel_->Running()) << "the service is not running";
  }

  // Moves what the probe received into seen_.
  static void Drain() {
    while (auto m = probe_->Next(0ms)) {
      Seen s{m->topic, m->payload, {}};
      if (auto json = ParseJson(m->payload)) s.json = std::move(*json);
      seen_->push_back(std::move(s));
    }
  }

  // The first message seen from index `from` on for which `match` holds,
  // waiting up to `bound`.
  template <class Match>
  static std::optional<Seen> WaitForSeen(size_t from, Match match,
                                         std::chrono::milliseconds bound = kAnswerBound) {
    std::optional<Seen> found;
    tosk::WaitUntil(
        [&] {
          Drain();
          for (size_t i = from; i < seen_->size(); ++i) {
            if (match((*seen_)[i])) {
              found = (*seen_)[i];
              return true;
            }
          }
          return false;
        },
        bound, 20ms);
    return found;
  }

  static size_t SeenCount() {
    Drain();
    return seen_->size();
  }

  // Publishes `message` (JSON text) on `topic` as made now, with a new uid
  // and creation time; returns the uid.
  static std::string Publish(const std::string& topic, const std::string& message) {
    auto decoded = tosk::DecodedRecord(tosk::NewMessageFromBytes(Minified(message)));
    EXPECT_TRUE(decoded) << message;
    if (!decoded) return "";
    decoded->uid = tosk::NewUUID();
    decoded->creation_time = tosk::FormatMillis(tosk::Now());
    auto text = decoded->SerializeToJson();
    EXPECT_TRUE(text);
    EXPECT_TRUE(probe_->Publish(topic, *text)) << topic;
    return decoded->uid;
  }

  // The value of the service's status report, asked for now.
  static std::optional<Json> StatusReport(std::chrono::milliseconds bound = kAnswerBound) {
    auto query = tosk::NewNullMessage("cmd.device_status.get_report", "vardel", {}, {}, nullptr);
    query.response_to_topic = kTesterTopic;
    const size_t from = SeenCount();
    const std::string uid = Publish(kServiceCommandTopic, *query.SerializeToJson());
    auto reply = WaitForSeen(
        from, [&](const Seen& s) { return s.topic == kTesterTopic && s.json.Text("corid") == uid; },
        bound);
    if (!reply || reply->json.Member("val") == nullptr) return std::nullopt;
    return *reply->json.Member("val");
  }

  // The "conn_status" of the thing at `address` of `adapter` in the status
  // report; "none" when it is not listed.
  static std::string StatusOf(const std::string& adapter, const std::string& address) {
    auto report = StatusReport();
    if (!report) return "no report";
    for (const Json& entry : report->items) {
      if (entry.Text("adapter_name") == adapter && entry.Text("thing_address") == address) {
        return entry.Text("conn_status");
      }
    }
    return "none";
  }

  // Checks `actual` against the documented `example`: the same type, serv
  // and val_t, the same shape, and for an error report the same text.
  static void ExpectDocumentedShape(const Block& example, const Seen& actual) {
    SCOPED_TRACE(example.Where() + " " + example.Type());
    EXPECT_EQ(actual.topic, example.topic);
    for (const char* key : {"type", "serv", "val_t"}) {
      EXPECT_EQ(actual.json.Text(key), example.json.Text(key)) << key << "\n" << actual.payload;
    }
    std::vector<std::string> diffs;
    CompareShape(example.json, actual.json, "message", diffs);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs) << "\n" << actual.payload;
    if (example.Type() == kErrorReportType) {
      const Json* documented = example.json.Member("props");
      const Json* sent = actual.json.Member("props");
      ASSERT_TRUE(documented && sent) << actual.payload;
      EXPECT_EQ(sent->Text("msg"), documented->Text("msg"));
    }
  }

  // Publishes the documented request and checks the answer against the
  // documented reply.
  static void ExpectDocumentedAnswer(const Block& request, const Block& reply) {
    SCOPED_TRACE(request.Where() + " " + request.Type());
    const size_t from = SeenCount();
    const std::string uid = Publish(request.topic, request.text);
    auto answer = WaitForSeen(from, [&](const Seen& s) {
      return s.json.Text("corid") == uid && s.json.Text("src") == "vardel";
    });
    ASSERT_TRUE(answer) << "no answer\nservice: " << vardel_->Err();
    ExpectDocumentedShape(reply, *answer);
  }

  // The request/reply pairs of the reference, the device-health ones or the others.
  static std::vector<std::pair<const Block*, const Block*>> Exchanges(bool health) {
    std::vector<std::pair<const Block*, const Block*>> out;
    const std::vector<Block>& b = *blocks_;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      if (b[i].role != "request" || IsHealthBlock(b[i]) != health) continue;
      size_t next = i + 1;
      while (next < b.size() && b[next].role.empty()) ++next;
      if (next < b.size() && b[next].role == "reply") out.emplace_back(&b[i], &b[next]);
    }
    return out;
  }

  // The marked blocks of `role` whose type is `type`.
  static std::vector<const Block*> Marked(const std::string& role, const std::string& type) {
    std::vector<const Block*> out;
    for (const Block& b : *blocks_) {
      if (b.role == role && b.Type() == type) out.push_back(&b);
    }
    return out;
  }

  // Checks a message the service sent on its own against the documented
  // `example`: the first one of its topic, type and source seen from index
  // `from` on, waiting up to `bound`; returns it.
  static std::optional<Seen> ExpectSent(const Block& example, size_t from,
                                        std::chrono::milliseconds bound = kAnswerBound) {
    auto sent = WaitForSeen(
        from,
        [&](const Seen& s) {
          return s.topic == example.topic && s.json.Text("type") == example.Type() &&
                 s.json.Text("src") == example.json.Text("src");
        },
        bound);
    EXPECT_TRUE(sent) << example.Where() << " " << example.Type()
                      << " not sent\nservice: " << vardel_->Err();
    if (sent) ExpectDocumentedShape(example, *sent);
    return sent;
  }

  static std::vector<Block>* blocks_;
  static std::vector<Seen>* seen_;
  static fs::path* dir_;
  static tosk::TestBroker* broker_;
  static tosk::MqttProbe* probe_;
  static tosk::ChildProcess* hubsim_;
  static tosk::ChildProcess* vardel_;
};

std::vector<Block>* MessagesReference::blocks_ = nullptr;
std::vector<Seen>* MessagesReference::seen_ = nullptr;
fs::path* MessagesReference::dir_ = nullptr;
tosk::TestBroker* MessagesReference::broker_ = nullptr;
tosk::MqttProbe* MessagesReference::probe_ = nullptr;
tosk::ChildProcess* MessagesReference::hubsim_ = nullptr;
tosk::ChildProcess* MessagesReference::vardel_ = nullptr;

// The expected "conn_status" for a connectivity report: a sleeping node is up.
std::string ExpectedStatus(const Json& report) {
  const std::string status = report.Text("status");
  return status == "SLEEP" ? "UP" : status;
}

// The resource name of a topic ("zw" of pt:j1/mt:evt/rt:ad/rn:zw/ad:1).
std::string ResourceName(const std::string& topic) {
  auto address = tosk::NewAddressFromString(topic);
  return address ? address->resource_name : std::string();
}

TEST_F(MessagesReference, EveryExampleIsValidAndMarkedAsDescribed) {
  const std::vector<Block>& blocks = *blocks_;
  ASSERT_FALSE(blocks.empty()) << ReferencePath();
  std::set<std::string> roles;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    SCOPED_TRACE(b.Where());
    EXPECT_TRUE(b.parsed) << "not valid JSON:\n" << b.text;
    if (b.role.empty()) continue;
    std::vector<std::string> diffs;
    CompareArrayElements(b.json, "message", diffs);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    roles.insert(b.role);
    EXPECT_TRUE(b.role == "request" || b.role == "reply" || b.role == "input" || b.role == "sent")
        << b.role;
    auto address = tosk::NewAddressFromString(b.topic);
    EXPECT_TRUE(address) << "not a topic: \"" << b.topic << "\"";
    // A TOSK message whose value is of its val_t.
    auto decoded = tosk::NewMessageFromBytes(Minified(b.text));
    ASSERT_TRUE(decoded) << decoded.error().error.What();
    EXPECT_EQ(decoded->ValueType(), b.json.Text("val_t"));
    EXPECT_FALSE(decoded->type.empty());
    if (b.role == "request") {
      ASSERT_LT(i + 1, blocks.size());
      EXPECT_EQ(blocks[i + 1].role, "reply") << "a request without its reply";
      EXPECT_FALSE(decoded->response_to_topic.empty()) << "the answer's topic is documented";
      EXPECT_EQ(blocks[i + 1].topic, decoded->response_to_topic);
    }
    if (b.role == "reply") {
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(blocks[i - 1].role == "request" || blocks[i - 1].role == "sent")
          << "a reply to nothing";
    }
  }
  EXPECT_EQ(roles, (std::set<std::string>{"request", "reply", "input", "sent"}));
}

TEST_F(MessagesReference, CommandsGetTheDocumentedAnswers) {
  const auto exchanges = Exchanges(false);
  ASSERT_FALSE(exchanges.empty());
  for (const auto& [request, reply] : exchanges) ExpectDocumentedAnswer(*request, *reply);
}

// The documented inputs have their effect; what they and the service's own
// timers bring about is sent in the documented shape.
TEST_F(MessagesReference, InputsTakeEffectAndSentMessagesHaveTheDocumentedShape) {
  std::set<std::string> checked;

  // Sent at start: the device request and the answer of the simulated ostrel.
  for (const Block* request : Marked("sent", "cmd.pd7.request")) {
    auto sent = ExpectSent(*request, 0);
    ASSERT_TRUE(sent);
    const auto& b = *blocks_;
    const size_t next = static_cast<size_t>(request - b.data()) + 1;
    ASSERT_LT(next, b.size());
    ASSERT_EQ(b[next].role, "reply");
    auto answer = WaitForSeen(0, [&](const Seen& s) {
      return s.topic == b[next].topic && s.json.Text("corid") == sent->json.Text("uid");
    });
    ASSERT_TRUE(answer) << "the simulated ostrel did not answer";
    ExpectDocumentedShape(b[next], *answer);
    checked.insert(request->Type());
  }

  for (const Block& input : *blocks_) {
    if (input.role != "input") continue;
    SCOPED_TRACE(input.Where() + " " + input.Type());
    const Json* value = input.json.Member("val");
    ASSERT_NE(value, nullptr);
    const size_t from = SeenCount();
    if (input.Type() == "evt.network.node_report" ||
        input.Type() == "evt.network.all_nodes_report") {
      std::vector<const Json*> reports;
      if (value->kind == Json::Kind::kArray) {
        for (const Json& r : value->items) reports.push_back(&r);
      } else {
        reports.push_back(value);
      }
      ASSERT_FALSE(reports.empty());
      // Published again while waiting: the simulated adapter's own reports
      // (at each watcher pass) may undo it meanwhile.
      const std::string adapter = ResourceName(input.topic);
      for (const Json* r : reports) {
        const std::string want = ExpectedStatus(*r);
        std::string got;
        EXPECT_TRUE(tosk::WaitUntil(
            [&] {
              Publish(input.topic, input.text);
              got = StatusOf(adapter, r->Text("address"));
              return got == want;
            },
            kAnswerBound, 50ms))
            << adapter << " " << r->Text("address") << ": " << got << ", not " << want;
      }
    } else if (input.Type() == "evt.pd7.notify") {
      Publish(input.topic, input.text);
      // Taken without a failure: the service logs every failed message.
      ASSERT_TRUE(StatusReport());
      const std::string log = vardel_->Err();
      std::istringstream lines(log);
      std::string line;
      while (std::getline(lines, line)) {
        EXPECT_FALSE(line.find("handler failed to process incoming message") != std::string::npos &&
                     line.find(input.Type()) != std::string::npos)
            << line;
      }
    } else if (input.topic.find("/rt:dev/") != std::string::npos) {
      // A device the database lacks: the adapter is asked for its inclusion
      // report (again at each event: no back-off in this service's settings).
      const auto sent = Marked("sent", "cmd.thing.get_inclusion_report");
      ASSERT_EQ(sent.size(), 1u);
      bool asked = false;
      for (int i = 0; i < 5 && !asked; ++i) {
        const size_t at = SeenCount();
        Publish(input.topic, input.text);
        asked = WaitForSeen(
                    at,
                    [&](const Seen& s) {
                      return s.json.Text("type") == "cmd.thing.get_inclusion_report" &&
                             s.json.Text("src") == "vardel";
                    },
                    3s)
                    .has_value();
      }
      ASSERT_TRUE(asked) << "service: " << vardel_->Err();
      ExpectSent(*sent.front(), from);
      checked.insert(sent.front()->Type());
    } else if (input.Type() == "evt.gateway.factory_reset") {
      continue;  // ends the service: the last test case
    } else {
      ADD_FAILURE() << "no check for this input";
    }
    checked.insert(input.Type());
  }

  // A watcher pass asks each adapter for all its nodes.
  for (const Block* request : Marked("sent", "cmd.network.get_all_nodes")) {
    ExpectSent(*request, 0, kWatcherBound);
    checked.insert(request->Type());
  }

  for (const Block& b : *blocks_) {
    if ((b.role == "sent" || b.role == "input") && !IsHealthBlock(b) &&
        b.Type() != "evt.gateway.factory_reset") {
      EXPECT_TRUE(checked.contains(b.Type())) << b.Where() << " " << b.Type() << " not checked";
    }
  }
}

// The device-health messages: the history query and its errors, and the
// change event that a node report brings about. These need the service's
// device-health part.
TEST_F(MessagesReference, NewHealthMessages) {
  const auto exchanges = Exchanges(true);
  ASSERT_FALSE(exchanges.empty());

  // A change of thing statuses: the all-nodes report and the node report of
  // the reference disagree on one node, so at least one of them changes it,
  // in whichever order the service takes them.
  const auto change_events = Marked("sent", "evt.device_status.change_report");
  ASSERT_EQ(change_events.size(), 1u);
  const size_t from = SeenCount();
  for (const char* type : {"evt.network.all_nodes_report", "evt.network.node_report"}) {
    for (const Block* input : Marked("input", type)) Publish(input->topic, input->text);
  }
  ExpectSent(*change_events.front(), from);
  // Every change event of this run has the documented shape.
  Drain();
  for (const Seen& s : *seen_) {
    if (s.json.Text("type") == change_events.front()->Type()) {
      ExpectDocumentedShape(*change_events.front(), s);
    }
  }

  for (const auto& [request, reply] : exchanges) ExpectDocumentedAnswer(*request, *reply);
}

// Last: the factory reset ends the service, which removes its files.
TEST_F(MessagesReference, FactoryResetEndsTheServiceAndRemovesItsFiles) {
  const auto resets = Marked("input", "evt.gateway.factory_reset");
  ASSERT_EQ(resets.size(), 1u);
  // Something to remove, also when no setting was changed over the bus.
  std::ofstream(*dir_ / "work" / "config.json.bak") << "{}";
  Publish(resets.front()->topic, resets.front()->text);
  EXPECT_EQ(vardel_->Wait(15s), 0) << vardel_->Err();
  for (const char* name : {"config.json", "config.json.bak", "monitor.json", "monitor.json.bak",
                           "history.json.gz", "history.json.gz.bak"}) {
    EXPECT_FALSE(fs::exists(*dir_ / "work" / name)) << name;
  }
}

}  // namespace

/*
 * Tests the history route end to end. The fixture builds a Book in a temporary directory with a
 * manual clock and feeds it one thing whose state is UP. The route gets a stub Store that lists a
 * thing with the same id. Requests are built from raw JSON, and the answer captured by
 * PublishedAnswer is checked for its address, type, correlation id and report text, or for its
 * error text.
 */
#include "src/internal/health/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/router/testing/answer.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "tosk/message.h"

namespace vardel::health {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOwnTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";

// A store that only lists things.
class ListStore final : public Store {
 public:
  // Adapters and Things return fixed lists, and every Record or Refresh call is a no-op that
  // succeeds.
  explicit ListStore(::vardel::Things things) : things_(std::move(things)) {}
  ::vardel::Adapters Adapters() const override { return {}; }
  bool IsReady() const override { return true; }
  ::vardel::Things Things() const override { return things_; }
  tosk::Status RecordAggregatedReport(const Adapter&, tosk::Time) override { return tosk::Ok(); }
  tosk::Status RecordAsyncReport(const Adapter&, tosk::Time) override { return tosk::Ok(); }
  void RecordConnectivityStatus(const Thing&, ThingStatus, tosk::Time) override {}
  tosk::Status Refresh(bool) override { return tosk::Ok(); }

 private:
  ::vardel::Things things_;
};

// val_t and val are spliced into the JSON unescaped, so val must already be valid JSON text.
// resp_to becomes the answer's address and uid "u-1" becomes its correlation id.
tosk::Message Request(const std::string& val_t, const std::string& val) {
  const std::string json = R"({"type":"cmd.device_status.get_history","serv":"vardel","val_t":")" +
                           val_t + R"(","val":)" + val +
                           R"(,"uid":"u-1","resp_to":"pt:j1/mt:rsp/rt:app/rn:ui/ad:1",)"
                           R"("ctime":"2026-12-17T10:00:00Z","ver":"1","props":null,"tags":null})";
  auto decoded = tosk::DecodedRecord(tosk::NewMessageFromBytes(json));
  // A decode failure is recorded as a test failure, and the test then goes on with an empty
  // message instead of crashing.
  EXPECT_TRUE(decoded.has_value()) << json;
  tosk::Message m;
  m.topic = kOwnTopic;
  m.addr = std::make_shared<const tosk::Address>(*tosk::NewAddressFromString(kOwnTopic));
  m.payload = std::make_shared<const tosk::ToskMessage>(decoded.value_or(tosk::ToskMessage{}));
  return m;
}

class HistoryRouteTest : public ::testing::Test {
 protected:
  // The thing's state is set to UP, and the book then sees it first in a device list and then in a
  // node report, giving the book one transition to UP at the clock's time.
  HistoryRouteTest() {
    auto state = std::make_shared<ThingState>();
    state->RecordStatus(std::make_shared<ThingStatus>(ThingStatus{.connection_status = "UP"}),
                        tosk::Time());
    thing_ = std::make_shared<const Thing>("7", "12", std::vector<std::string>{"30"}, "zw",
                                           "zwave-ad", state);
    book_->OnDeviceList(Things{thing_});
    book_->OnReported(std::vector{thing_}, ReportKind::kNodeReport);
  }

  tosk::TempDir dir_;
  tosk::ManualClock clock_{tosk::Time::FromUnix(1'797'501'600)};
  // Declaration order matters: dir_ and clock_ are declared above book_ so they are initialized
  // first, and route_ below it so it can use book_.
  std::shared_ptr<Book> book_ = std::make_shared<Book>(dir_.Path(), nullptr, clock_);
  std::shared_ptr<const Thing> thing_;
  // The store's thing is a separate object with the same id and no state; the report comes from
  // the book's history for that id.
  framework::router::Route route_ =
      RouteHistoryQuery(book_, std::make_shared<ListStore>(Things{std::make_shared<const Thing>(
                                   "7", "12", std::vector<std::string>{"30"}, "zw", "zwave-ad")}));
};

TEST_F(HistoryRouteTest, AnswersTheRequesterWithTheHistory) {
  EXPECT_EQ(route_.type, "cmd.device_status.get_history");
  EXPECT_EQ(route_.service, "vardel");
  // These cover an empty object, a specific id, JSON null, and a null id alongside an unknown key;
  // every one must get a report.
  for (const char* val : {"{}", R"({"thing_id":"7"})", "null", R"({"thing_id":null,"x":1})"}) {
    auto answer = framework::router::PublishedAnswer(route_, Request("object", val));
    ASSERT_TRUE(answer.has_value()) << val;
    EXPECT_EQ(answer->addr->ToString(), "pt:j1/mt:rsp/rt:app/rn:ui/ad:1");
    const tosk::ToskMessage& m = *answer->payload;
    EXPECT_EQ(m.type, "evt.device_status.history_report");
    EXPECT_EQ(m.service, "vardel");
    EXPECT_EQ(m.ValueType(), "object");
    EXPECT_EQ(m.correlation_id, "u-1");
    // The report is a JSON array with the thing first, and its "since" is written as ISO text,
    // unlike the milliseconds in the history file.
    EXPECT_THAT(m.GetRawObjectValue(),
                StartsWith(R"([{"thing_id":"7","thing_address":"12","adapter_name":"zw",)"
                           R"("conn_status":"UP","since":"2026-12-17T10:00:00.000Z")"))
        << val;
  }
}

TEST_F(HistoryRouteTest, BadRequestsGetAClearError) {
  // The cases are a non-object value type, a JSON array, a numeric id and an id the book does not
  // know.
  const struct {
    const char* val_t;
    const char* val;
    const char* error;
  } kCases[] = {
      {"string", R"("7")", kHistoryValueError},
      {"object", "[]", kHistoryValueError},
      {"object", R"({"thing_id":7})", kHistoryValueError},
      {"object", R"({"thing_id":"99"})", "history: no thing with id 99"},
  };
  for (const auto& c : kCases) {
    auto answer = framework::router::PublishedAnswer(route_, Request(c.val_t, c.val));
    ASSERT_TRUE(answer.has_value()) << c.val;
    // A failed command is answered as an error report whose "msg" property holds the error text.
    EXPECT_EQ(answer->payload->type, "evt.error.report") << c.val;
    ASSERT_TRUE(answer->payload->properties.has_value()) << c.val;
    EXPECT_EQ(answer->payload->properties->GetStringValue("msg").value, c.error) << c.val;
  }
}

}  // namespace
}  // namespace vardel::health

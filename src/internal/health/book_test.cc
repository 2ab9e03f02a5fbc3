/*
 * Tests Book against a fake bus and a manual clock. Each test builds things with their own state,
 * records statuses through SetStatus, and hands them to the book through OnReported or
 * OnDeviceList. It then checks the change reports the ChangeFeed publishes and the JSON that
 * HistoryJson returns. The feed is started with a zero gap, so every Submit publishes at once on
 * the calling thread and publications come in report order. The save and load tests write to a
 * temporary directory and build a second Book on the same path to see what survives a restart.
 */
#include "src/internal/health/book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/fake_bus.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vardel::health {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// 2026-12-17T10:00:00Z.
const tosk::Time kStart = tosk::Time::FromUnix(1'797'501'600);

// The device id is "3" followed by the thing id, so thing "7" gets device_ids ["37"] in the
// expected entries. Each call makes a fresh ThingState unless one is passed, so two things never
// share recorded statuses.
std::shared_ptr<const Thing> NewThing(const std::string& id, const std::string& address,
                                      std::shared_ptr<ThingState> state = nullptr) {
  if (!state) state = std::make_shared<ThingState>();
  return std::make_shared<const Thing>(id, address, std::vector<std::string>{"3" + id}, "zw",
                                       "zwave-ad", std::move(state));
}

// Every field except conn_status is fixed so the expected entries can spell them out.
// wakeup_interval and operationability are left unset, which is why they show as "" and []. The
// Time given to RecordStatus is a default one, because the book stamps its own times from the
// clock.
void SetStatus(const Thing& thing, const std::string& conn_status) {
  auto s = std::make_shared<ThingStatus>();
  s->power_source = "battery";
  s->communication_technology = "zw";
  s->connection_status = conn_status;
  s->connection_quality = "good";
  s->connection_type = "direct";
  thing.State()->RecordStatus(std::move(s), tosk::Time());
}

class BookTest : public ::testing::Test {
 protected:
  // The clock is set and the feed started before the book exists, so the very first Submit
  // publishes at once instead of waiting for a Start.
  BookTest() {
    clock_.SetNow(kStart);
    feed_->Start();
    book_ = std::make_shared<Book>(dir_.Path(), feed_, clock_);
  }
  // Stop publishes anything still pending and joins the feed's worker while the bus and clock
  // members are still alive.
  ~BookTest() override { feed_->Stop(); }

  // Sets the statuses and tells the book, as one report.
  void Report(std::vector<std::pair<std::shared_ptr<const Thing>, std::string>> statuses,
              ReportKind kind = ReportKind::kNodeReport) {
    // All statuses are set before the single OnReported call, so the book sees one report and
    // submits their entries together.
    std::vector<std::shared_ptr<const Thing>> things;
    for (auto& [thing, status] : statuses) {
      SetStatus(*thing, status);
      things.push_back(thing);
    }
    book_->OnReported(things, kind);
  }

  // The "changes" texts of the change reports published so far.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const auto& p : bus_.Publications()) out.push_back(p.message.GetRawObjectValue());
    return out;
  }

  std::string History(std::optional<std::string_view> id = std::nullopt) {
    // Queries pass list_ as the device list, so reassigning list_ changes the order of the full
    // history.
    auto json = book_->HistoryJson(list_, id);
    EXPECT_TRUE(json.has_value());
    return json.value_or("");
  }

  tosk::TempDir dir_;
  tosk::ManualClock clock_;
  tosk::FakeBus bus_;
  // A zero gap means Submit always finds the feed quiet and never queues while it runs.
  std::shared_ptr<ChangeFeed> feed_ =
      std::make_shared<ChangeFeed>(bus_, ChangeFeedOptions{.gap = std::chrono::milliseconds(0)});
  std::shared_ptr<Book> book_;
  std::shared_ptr<const Thing> seven_ = NewThing("7", "12");
  std::shared_ptr<const Thing> eight_ = NewThing("8", "13");
  Things list_{seven_, eight_};
};

// Trace: UP at 10:00:00.000 is a change from "". The repeat at +1.5 s only moves last_seen. DOWN
// at +1.75 s in total gives changed_at 10:00:01.750, and since and last_seen both take that time.
TEST_F(BookTest, AChangeMakesOneEntryWithTheReportFieldsAndWhatItWas) {
  book_->OnDeviceList(list_);
  Report({{seven_, "UP"}});
  clock_.Advance(std::chrono::milliseconds(1500));
  Report({{seven_, "UP"}});  // no change: nothing published
  clock_.Advance(std::chrono::milliseconds(250));
  Report({{seven_, "DOWN"}});
  ASSERT_TRUE(bus_.WaitForPublications(2));
  const auto published = bus_.Publications();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].topic, kChangeReportTopic);
  EXPECT_EQ(published[1].message.type, kChangeReportType);
  EXPECT_EQ(published[1].message.service, "vardel");
  EXPECT_EQ(published[0].message.GetRawObjectValue(),
            R"({"changes":[{"thing_id":"7","thing_address":"12","device_ids":["37"],)"
            R"("adapter_name":"zw","adapter_service":"zwave-ad","power_source":"battery",)"
            R"("wakeup_interval":"","comm_tech":"zw","conn_status":"UP","conn_quality":"good",)"
            R"("conn_type":"direct","operationability":[],"previous_conn_status":"",)"
            R"("changed_at":"2026-12-17T10:00:00.000Z","cause":"node_report"}]})");
  EXPECT_THAT(published[1].message.GetRawObjectValue(),
              HasSubstr(R"("conn_status":"DOWN","conn_quality":"good")"));
  EXPECT_THAT(published[1].message.GetRawObjectValue(),
              HasSubstr(R"("previous_conn_status":"UP","changed_at":"2026-12-17T10:00:01.750Z",)"
                        R"("cause":"node_report"})"));

  EXPECT_THAT(History("7"), HasSubstr(R"("conn_status":"DOWN","since":"2026-12-17T10:00:01.750Z",)"
                                      R"("last_seen":"2026-12-17T10:00:01.750Z")"));
}

// Both things change in one kAllNodesReport, so one publication holds both entries and the cause
// follows the report kind.
TEST_F(BookTest, TheChangesOfOneReportGoOutTogether) {
  book_->OnDeviceList(list_);
  Report({{seven_, "UP"}, {eight_, "DOWN"}}, ReportKind::kAllNodesReport);
  ASSERT_TRUE(bus_.WaitForPublications(1));
  const std::string value = Changes().at(0);
  EXPECT_THAT(value, HasSubstr(R"("thing_id":"7")"));
  EXPECT_THAT(value, HasSubstr(R"("thing_id":"8")"));
  EXPECT_THAT(value, HasSubstr(R"("cause":"all_nodes_report")"));
}

// Nine alternating reports 10 s apart give nine changes within 80 s, ending with an UP.
TEST_F(BookTest, AFlappingThingIsMarkedAndReportedAtMostOncePerFiveMinutes) {
  book_->OnDeviceList(list_);
  for (int i = 0; i < 9; ++i) {
    Report({{seven_, i % 2 == 0 ? "UP" : "DOWN"}});
    clock_.Advance(std::chrono::seconds(10));
  }
  // Changes 1 to 5 as they come, the 6th marked flapping, 7 to 9 held back.
  ASSERT_TRUE(bus_.WaitForPublications(6));
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_THAT(changes[i], Not(HasSubstr("flapping"))) << i;
  EXPECT_THAT(changes[5], HasSubstr(R"("cause":"node_report","flapping":true})"));

  // The loop leaves the clock at 10:01:30, so this report comes at 10:06:30, more than five
  // minutes after the flapping entry sent at 10:00:50. As the 10th change it goes out, with
  // previous UP, and changes_24h reads 10.
  clock_.Advance(std::chrono::minutes(5));
  Report({{seven_, "DOWN"}});
  ASSERT_TRUE(bus_.WaitForPublications(7));
  EXPECT_THAT(Changes().at(6), HasSubstr(R"("previous_conn_status":"UP")"));
  EXPECT_THAT(Changes().at(6), HasSubstr(R"("flapping":true)"));
  EXPECT_THAT(History("7"), HasSubstr(R"("changes_24h":10,"flapping":true)"));
}

TEST_F(BookTest, ARemovedThingIsReportedKeptForAWeekThenForgotten) {
  book_->OnDeviceList(list_);
  Report({{seven_, "UP"}});
  clock_.Advance(std::chrono::minutes(1));
  list_ = Things{eight_};
  book_->OnDeviceList(list_);
  ASSERT_TRUE(bus_.WaitForPublications(2));
  // The removal entry keeps the last reported fields but sets conn_status to "". The status it had
  // becomes previous_conn_status.
  EXPECT_THAT(Changes().at(1),
              HasSubstr(R"({"thing_id":"7","thing_address":"12","device_ids":["37"],)"
                        R"("adapter_name":"zw","adapter_service":"zwave-ad",)"
                        R"("power_source":"battery","wakeup_interval":"","comm_tech":"zw",)"
                        R"("conn_status":"","conn_quality":"good","conn_type":"direct",)"
                        R"("operationability":[],"previous_conn_status":"UP",)"
                        R"("changed_at":"2026-12-17T10:01:00.000Z","cause":"device_removed"})"));
  // Still known, listed after the device list, with the time it left.
  EXPECT_THAT(History(), HasSubstr(R"("removed_at":"2026-12-17T10:01:00.000Z")"));
  // Thing 8 still appears because it is in the device list, though it was never reported.
  EXPECT_THAT(History(), HasSubstr(R"({"thing_id":"8")"));

  // Exactly forget_after after the removal the thing is still kept; only a minute past it is it
  // forgotten. Size never counted thing 8, which was listed but never reported.
  clock_.Advance(std::chrono::hours(24 * 7));
  book_->OnDeviceList(list_);
  EXPECT_EQ(book_->Size(), 1u);
  clock_.Advance(std::chrono::minutes(1));
  book_->OnDeviceList(list_);
  EXPECT_EQ(book_->Size(), 0u);
  EXPECT_EQ(book_->HistoryJson(list_, "7").error().What(), "history: no thing with id 7");
  EXPECT_TRUE(book_->HistoryJson(list_, "7").error().Is(kErrUnknownThing));
}

TEST_F(BookTest, AThingBackInTheListIsNoLongerRemoved) {
  book_->OnDeviceList(list_);
  Report({{seven_, "UP"}});
  book_->OnDeviceList(Things{eight_});
  book_->OnDeviceList(list_);
  // The "" status set at removal stays after the return, and since keeps the removal time,
  // 10:00:00, because the clock never moved.
  EXPECT_THAT(History("7"), HasSubstr(R"("conn_status":"","since":"2026-12-17T10:00:00.000Z")"));
  EXPECT_THAT(History("7"), HasSubstr(R"("removed_at":"")"));
  Report({{seven_, "UP"}});
  ASSERT_TRUE(bus_.WaitForPublications(3));
  EXPECT_THAT(Changes().at(2), HasSubstr(R"("previous_conn_status":"","changed_at")"));
}

// OnDeviceList is never called here: list_ reaches the book only through HistoryJson. Thing 8,
// with no known time, gets null up shares. Thing 7, UP for all of its known hour, gets 1, and its
// "" to UP transition counts as one change.
TEST_F(BookTest, HistoryListsTheDeviceListFirstAndKnowsThingsWithoutReports) {
  Report({{seven_, "UP"}});
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(History("8"),
            R"([{"thing_id":"8","thing_address":"13","adapter_name":"zw","conn_status":"",)"
            R"("since":"","last_seen":"","up_share_24h":null,"up_share_7d":null,)"
            R"("changes_24h":0,"flapping":false,"removed_at":"","transitions":[]}])");
  EXPECT_EQ(History("7"),
            R"([{"thing_id":"7","thing_address":"12","adapter_name":"zw","conn_status":"UP",)"
            R"("since":"2026-12-17T10:00:00.000Z","last_seen":"2026-12-17T10:00:00.000Z",)"
            R"("up_share_24h":1,"up_share_7d":1,"changes_24h":1,"flapping":false,)"
            R"("removed_at":"","transitions":[{"at":"2026-12-17T10:00:00.000Z","from":"",)"
            R"("to":"UP","cause":"node_report"}]}])");
  const std::string all = History();
  EXPECT_LT(all.find(R"("thing_id":"7")"), all.find(R"("thing_id":"8")"));
  list_ = Things{eight_, seven_};
  const std::string reordered = History();
  EXPECT_LT(reordered.find(R"("thing_id":"8")"), reordered.find(R"("thing_id":"7")"));
  // "99" is neither in the list nor in the book, so the query fails.
  EXPECT_FALSE(book_->HistoryJson(list_, "99").has_value());
}

// A device list that removes nothing is no change, so this first save writes nothing.
TEST_F(BookTest, SavesOnlyWhatChangedAndLoadsItBack) {
  book_->OnDeviceList(list_);
  EXPECT_TRUE(book_->SaveIfChanged());
  EXPECT_EQ(book_->Saves(), 0u);  // nothing happened yet
  Report({{seven_, "UP"}});
  clock_.Advance(std::chrono::minutes(30));
  Report({{seven_, "DOWN"}});
  clock_.Advance(std::chrono::minutes(30));
  EXPECT_TRUE(book_->SaveIfChanged());
  // Between these two calls only the clock could move, and time alone does not mark the book
  // changed.
  EXPECT_TRUE(book_->SaveIfChanged());  // only time passed
  EXPECT_EQ(book_->Saves(), 1u);
  EXPECT_TRUE(dir_.Exists("history.json.gz"));
  const std::string before = History("7");

  // A restart an hour later: the history is back, the hour away not counted.
  clock_.Advance(std::chrono::hours(1));
  auto again = std::make_shared<Book>(dir_.Path(), nullptr, clock_);
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->HistoryJson(list_, "7").value(), before);
  // The same status after the restart is no change.
  SetStatus(*seven_, "DOWN");
  // Trace: UP at 10:00, DOWN at 10:30, save at 11:00, restart at 12:00. The repeated DOWN leaves
  // since at 10:30 and moves only last_seen to 12:00.
  again->OnReported(std::vector{seven_}, ReportKind::kNodeReport);
  EXPECT_THAT(
      again->HistoryJson(list_, "7").value(),
      HasSubstr(R"("since":"2026-12-17T10:30:00.000Z","last_seen":"2026-12-17T12:00:00.000Z")"));

  ASSERT_TRUE(again->Reset());
  EXPECT_FALSE(dir_.Exists("history.json.gz"));
  EXPECT_FALSE(dir_.Exists("history.json.gz.bak"));
  EXPECT_EQ(again->Size(), 0u);
}

// Each case gets its own directory and Book, so no case sees another's file. Every one must fail
// Load and leave the book empty.
TEST_F(BookTest, AnUnreadableFileLeavesTheBookEmpty) {
  const struct {
    const char* name;
    const char* content;
  } kCases[] = {
      {"not json", "{\"things\": ["},
      {"wrong kind", R"({"version":1,"things":[{"thing_id":7}]})"},
      {"transition too long",
       R"({"things":[{"thing_id":"7","transitions":[[1,"","UP","node_report",5]]}]})"},
      {"gzip cut short", "\x1f\x8b\x08\x00\x00\x00"},
  };
  for (const auto& c : kCases) {
    tosk::TempDir dir;
    ASSERT_TRUE(dir.WriteFile("history.json.gz", c.content));
    Book book(dir.Path(), nullptr, clock_);
    EXPECT_FALSE(book.Load()) << c.name;
    EXPECT_EQ(book.Size(), 0u) << c.name;
  }
}

// Three things each carry a transition whose cause is not known, then a second "0" and an empty
// id. Load still succeeds: the unknown transition is left out, the first "0" wins over the later
// DOWN, and the empty id is skipped.
TEST_F(BookTest, AFileReadsLenientlyWhereItCanAndStaysBounded) {
  tosk::TempDir dir;
  std::string things;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) things += ",";
    things += R"({"thing_id":")" + std::to_string(i) +
              R"(","conn_status":"UP","hour_known":[4000],"transitions":[[5,"","UP","bogus"]]})";
  }
  things += R"(,{"thing_id":"0","conn_status":"DOWN"},{"thing_id":""})";
  ASSERT_TRUE(dir.WriteFile("history.json.gz", R"({"version":1,"things":[)" + things + "]}"));
  Book book(dir.Path(), nullptr, clock_);
  ASSERT_TRUE(book.Load());
  EXPECT_EQ(book.Size(), 3u);  // the empty id left out, the first "0" kept
  const std::string zero = book.HistoryJson(Things{}, "0").value();
  EXPECT_THAT(zero, HasSubstr(R"("conn_status":"UP")"));
  EXPECT_THAT(zero, HasSubstr(R"("transitions":[])"));
}

}  // namespace
}  // namespace vardel::health

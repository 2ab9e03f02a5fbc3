#include "src/internal/vardel/status_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tosk/utils/mutex.h"

namespace vardel {
namespace {

// A store that hands out the snapshot it is given.
class SnapshotStore final : public Store {
 public:
  void Set(::vardel::Things things) {
    auto index = std::make_shared<const ThingIndex>(std::move(things));
    tosk::MutexLock lock(mu_);
    index_ = std::move(index);
  }
  std::shared_ptr<const ThingIndex> IndexedThings() const override {
    tosk::MutexLock lock(mu_);
    return index_;
  }
  ::vardel::Things Things() const override { return IndexedThings()->Things(); }
  ::vardel::Adapters Adapters() const override { return {}; }
  bool IsReady() const override { return true; }
  tosk::Status RecordAggregatedReport(const Adapter&, tosk::Time) override { return tosk::Ok(); }
  tosk::Status RecordAsyncReport(const Adapter&, tosk::Time) override { return tosk::Ok(); }
  void RecordConnectivityStatus(const Thing&, ThingStatus, tosk::Time) override {}
  tosk::Status Refresh(bool) override { return tosk::Ok(); }

 private:
  mutable tosk::Mutex mu_;
  std::shared_ptr<const ThingIndex> index_ VARDEL_GUARDED_BY(mu_) =
      std::make_shared<const ThingIndex>();
};

std::shared_ptr<const Thing> NewThing(std::string id, bool with_state = true) {
  return std::make_shared<const Thing>(id, "a\"" + id, std::vector<std::string>{id + "0", "\n"},
                                       "zw", "zwave-ad",
                                       with_state ? std::make_shared<ThingState>() : nullptr);
}

void Record(const Thing& thing, std::string conn_status, std::string quality = "good") {
  thing.State()->RecordStatus(std::make_shared<const ThingStatus>(ThingStatus{
                                  .power_source = "battery",
                                  .connection_status = std::move(conn_status),
                                  .connection_quality = std::move(quality),
                                  .operationability = {"sleep"},
                              }),
                              tosk::Time::FromUnix(1));
}

class StatusAnswerTest : public ::testing::Test {
 protected:
  std::shared_ptr<SnapshotStore> store_ = std::make_shared<SnapshotStore>();
  StatusAnswer answer_{store_};

  // The answer, checked against the text written from scratch.
  std::shared_ptr<const std::string> Check() {
    auto text = answer_.Json();
    EXPECT_EQ(*text, StatusReportJson(store_->Things()));
    return text;
  }
};

// Whatever changes - statuses of the first, last or a middle thing, statuses
// that appear or are cleared, the list itself - the kept answer is the text
// written anew, byte for byte.
TEST_F(StatusAnswerTest, AnswerIsAlwaysTheTextWrittenAnew) {
  EXPECT_EQ(*Check(), "[]");
  std::vector<std::shared_ptr<const Thing>> things;
  for (int i = 0; i < 6; ++i) things.push_back(NewThing(std::to_string(i), i != 4));
  Things::List list(things.begin(), things.end());
  list.push_back(nullptr);
  store_->Set(Things(list));
  EXPECT_EQ(*Check(), "[]");

  Record(*things[2], "UP");
  Check();
  Record(*things[0], "UP");
  Record(*things[5], "DOWN");
  Check();
  Record(*things[2], "DOWN", "\xff\xe2\x80\xa8<&>");
  Check();
  things[0]->State()->RecordStatus(nullptr, tosk::Time());
  Check();
  things[5]->State()->RecordStatus(nullptr, tosk::Time());
  things[2]->State()->RecordStatus(nullptr, tosk::Time());
  EXPECT_EQ(*Check(), "[]");

  Record(*things[1], "UP");
  Record(*things[3], "UP");
  Check();
  // A new list: other order, one thing gone, one new, the states kept.
  store_->Set(Things{things[3], NewThing("9"), things[1], things[4]});
  Check();
  Record(*things[3], "DOWN");
  Check();
}

// A query while nothing changed, or after reports that repeat the statuses,
// gets the very text of the last one: nothing is written again.
TEST_F(StatusAnswerTest, TextIsKeptWhileNothingChanges) {
  auto a = NewThing("1");
  auto b = NewThing("2");
  store_->Set(Things{a, b});
  Record(*a, "UP");
  Record(*b, "DOWN");
  auto first = Check();
  const std::string first_text = *first;
  EXPECT_EQ(answer_.Json(), first);
  Record(*a, "UP");
  Record(*b, "DOWN");
  EXPECT_EQ(answer_.Json(), first);

  Record(*b, "UP");
  auto second = Check();
  EXPECT_NE(second, first);
  // The text handed out before is not changed by the later query.
  EXPECT_EQ(*first, first_text);
}

// Queries on several threads while statuses change: every answer is a
// well-formed report of the things, and once the changes stop, the answer
// is the text written anew.
TEST_F(StatusAnswerTest, ConcurrentQueriesAndChanges) {
  std::vector<std::shared_ptr<const Thing>> things;
  for (int i = 0; i < 50; ++i) things.push_back(NewThing(std::to_string(i)));
  const Things list(Things::List(things.begin(), things.end()));
  store_->Set(list);
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto text = answer_.Json();
        if (text->empty() || text->front() != '[' || text->back() != ']') ++bad;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    Record(*things[round % things.size()], round % 3 == 0 ? "DOWN" : "UP");
    if (round % 50 == 0) store_->Set(list);
  }
  done = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  Check();
}

}  // namespace
}  // namespace vardel

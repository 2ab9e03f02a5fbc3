#include "src/internal/vardel/status_answer.h"

#include <string_view>
#include <utility>

#include "tosk/json_writer.h"

namespace vardel {

StatusAnswer::StatusAnswer(std::shared_ptr<Store> store) : store_(std::move(store)) {}

std::shared_ptr<const std::string> StatusAnswer::Json() {
  // The epoch is read before any status: a status that changes after this
  // point changes it too, and the next call looks again.
  const uint64_t epoch = ThingState::StatusEpoch();
  std::shared_ptr<const ThingIndex> index = store_->IndexedThings();
  tosk::MutexLock lock(mu_);
  if (index != index_ || epoch != epoch_ || !text_) Update(std::move(index), epoch);
  return text_;
}

void StatusAnswer::Update(std::shared_ptr<const ThingIndex> index, uint64_t epoch) {
  const bool same_list = index == index_ && text_;
  const Things& things = index->Things();
  std::vector<Entry> entries(things.size());
  bool changed = !same_list;
  for (size_t i = 0; i < things.size(); ++i) {
    const auto& thing = things[i];
    if (!thing || !thing->State()) continue;
    entries[i].status = thing->State()->Status();
    if (same_list && entries[i].status != entries_[i].status) changed = true;
  }
  index_ = std::move(index);
  epoch_ = epoch;
  if (!changed) return;

  // Entries whose status is the one they were written with are copied from
  // the kept text; the others are written.
  tosk::JsonWriter w;
  w.Reserve(text_ ? text_->size() + text_->size() / 16 : 0);
  w.BeginArray();
  bool first = true;
  for (size_t i = 0; i < things.size(); ++i) {
    Entry& e = entries[i];
    if (!e.status) continue;
    const size_t before = w.Text().size();
    if (same_list && e.status == entries_[i].status) {
      w.Raw(std::string_view(*text_).substr(entries_[i].begin, entries_[i].size));
    } else {
      WriteJson(w, *things[i], *e.status);
    }
    e.begin = first ? before : before + 1;  // after "[" or ","
    e.size = w.Text().size() - e.begin;
    first = false;
  }
  w.EndArray();
  // Only texts and lists of texts are written: the writer cannot fail.
  text_ = std::make_shared<const std::string>(std::move(*w.Finish()));
  entries_ = std::move(entries);
}

}  // namespace vardel

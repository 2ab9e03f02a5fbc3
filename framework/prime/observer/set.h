// The observer's copy of the home database: the ComponentSet of the last
// fetch, and the finds and deletes by id that the updates apply to its
// device, thing, room and area lists.
//
// A fetched list may hold null elements (a null in `ostrel`'s array); the
// finds pass over them, and a delete never removes one.
//
// Thread safety: none; the observer guards its set with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "framework/prime/type.h"

namespace framework::prime::observer {

// The position of the first non-null record of `list` whose ID equals `id`.
template <class T>
std::optional<std::size_t> FindByID(const RecordList<T>& list, int32_t id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] && list[i]->id == id) return i;
  }
  return std::nullopt;
}

// Removes the first non-null record whose ID equals `id`: the last record
// takes its position and the list is shortened by one (the order of the
// others is not kept). False when there is no such record.
template <class T>
bool DeleteByID(RecordList<T>& list, int32_t id) {
  auto at = FindByID(list, id);
  if (!at) return false;
  if (*at + 1 != list.size()) list[*at] = std::move(list.back());
  list.pop_back();
  return true;
}

// Puts `record` (not null) in place of the first record with its ID, or
// appends it when there is none.
template <class T>
void ReplaceOrAppend(RecordList<T>& list, std::shared_ptr<const T> record) {
  if (auto at = FindByID(list, record->id)) {
    list[*at] = std::move(record);
  } else {
    list.push_back(std::move(record));
  }
}

// Appends `record` (not null) unless the list holds a record with its ID.
// True when appended.
template <class T>
bool AppendIfAbsent(RecordList<T>& list, std::shared_ptr<const T> record) {
  if (FindByID(list, record->id)) return false;
  list.push_back(std::move(record));
  return true;
}

}  // namespace framework::prime::observer

/*
 * ReadMembers walks an object once through ForEachMember, finds each key's field with FindField
 * (an exact key first, then one equal up to ASCII case), and keeps the best match read so far for
 * each field in Matches to decide whether a member is read, passed over, or replaces a provisional
 * folded value. Folded failures under kFirstWins wait in a list until an exact member clears them
 * or the walk ends. CheckValue walks unread members recursively under a depth bound, and
 * IsJsonNumberLiteral checks number tokens against the JSON grammar by hand.
 */
#include "tosk/json_members.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "tosk/json_reader.h"
#include "tosk/utils/ascii.h"

namespace tosk {
namespace od = simdjson::ondemand;

namespace {

// The deepest nesting of arrays and objects CheckJsonValue accepts.
constexpr size_t kMaxCheckDepth = 256;

// How the member read into a field so far named it.
enum class Match : uint8_t { kNone, kFolded, kExact };

// The match of each field, on the stack for records of usual size.
class Matches {
 public:
  // Up to 32 fields use the inline array, whose {} start is kNone as the first enumerator; more
  // fields use the heap vector.
  explicit Matches(size_t count) {
    if (count > kInline) heap_.assign(count, Match::kNone);
  }
  // An empty heap_ selects the inline array; index must be below the count given to the
  // constructor.
  Match& operator[](size_t index) { return heap_.empty() ? inline_[index] : heap_[index]; }

 private:
  static constexpr size_t kInline = 32;
  std::array<Match, kInline> inline_{};
  std::vector<Match> heap_;
};

Status CheckValue(od::value& v, size_t depth) {
  // The top value is depth 1, so 256 nested levels pass and the 257th fails.
  if (depth > kMaxCheckDepth) return Fail("json: exceeded max depth");
  od::json_type type;
  if (auto err = v.type().get(type); err) return Fail(JsonError(err));
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj); err) return Fail(JsonError(err));
      return ForEachMember(obj, [depth](std::string_view, od::value& inner) {
        return CheckValue(inner, depth + 1);
      });
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr); err) return Fail(JsonError(err));
      for (auto element : arr) {
        od::value inner;
        if (auto err = std::move(element).get(inner); err) return Fail(JsonError(err));
        if (auto st = CheckValue(inner, depth + 1); !st) return st;
      }
      return Ok();
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto err = v.get_string().get(s); err) return Fail(JsonError(err));
      return Ok();
    }
    case od::json_type::number: {
      bool integer = false;
      // The raw token is trimmed of surrounding JSON whitespace and checked character by
      // character; the integer flag is not used here.
      if (!IsJsonNumberLiteral(TrimJsonSpace(v.raw_json_token()), integer)) {
        return Fail("json: invalid number literal");
      }
      return Ok();
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto err = v.get_bool().get(b); err) return Fail(JsonError(err));
      return Ok();
    }
    case od::json_type::null: {
      bool null = false;
      if (auto err = v.is_null().get(null); err) return Fail(JsonError(err));
      // A token that is not a whole null fails with simdjson's atom error.
      if (!null) return Fail(JsonError(simdjson::N_ATOM_ERROR));
      return Ok();
    }
  }
  return Ok();
}

// The field `key` names and how, or none.
std::optional<std::pair<size_t, Match>> FindField(const FieldTable& fields, std::string_view key) {
  const size_t count = fields.FieldCount();
  for (size_t i = 0; i < count; ++i) {
    // The exact pass runs over all fields first: with keys {"Id", "id"}, the key "id" gives index
    // 1 exact, not index 0 folded.
    if (fields.FieldKey(i) == key) return std::pair{i, Match::kExact};
  }
  for (size_t i = 0; i < count; ++i) {
    if (EqualFold(fields.FieldKey(i), key)) return std::pair{i, Match::kFolded};
  }
  return std::nullopt;
}

}  // namespace

bool IsJsonNumberLiteral(std::string_view s, bool& integer) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  // "-0.5e+3" passes the sign, the lone 0, the fraction .5 and the exponent e+3, giving true with
  // integer false.
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero ends the integer part, so "01" stops at i = 1 and fails the length check at the
  // end.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  integer = true;
  if (i < s.size() && s[i] == '.') {
    integer = false;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

Status CheckJsonValue(od::value& value) { return CheckValue(value, 1); }

Status ReadMembers(od::object& object, FieldTable& fields, MemberRules rules) {
  // Which member's value a field keeps is decided by comparing Match values, which rank kNone <
  // kFolded < kExact in declaration order.
  const bool first_wins = rules.duplicates == DuplicateKeys::kFirstWins;
  Matches taken(fields.FieldCount());
  // kFirstWins: failures of folded members, kept until an exact member
  // replaces them.
  std::vector<std::pair<size_t, Error>> pending;
  auto walked = ForEachMember(object, [&](std::string_view key, od::value& value) -> Status {
    const auto found = FindField(fields, key);
    bool read = false;
    if (found) {
      const auto [index, match] = *found;
      Match& before = taken[index];
      if (first_wins) {
        // Only a strictly better match is read: a second exact or a second folded member is passed
        // over, while an exact one after a folded one is read.
        read = before < match;
        if (read && before == Match::kFolded) {
          // The provisional folded value and its pending failure are dropped before the exact
          // member is read.
          fields.ResetField(index);
          std::erase_if(pending, [index](const auto& p) { return p.first == index; });
        }
      } else {
        // A match equal to or better than the last is read, so later members overwrite; a folded
        // one after an exact one is still passed over.
        read = before <= match;
      }
      if (read) {
        // Recorded before the read, so a folded member that fails still passes over later folded
        // ones.
        before = match;
        if (auto st = fields.ReadField(index, value); !st) {
          if (!first_wins || match == Match::kExact) return st;
          fields.ResetField(index);
          pending.emplace_back(index, std::move(st.error()));
        }
      }
    }
    // Passed-over members are walked only under kCheck; otherwise simdjson skips them by
    // structure.
    if (!read && rules.unread == UnreadMembers::kCheck) return CheckJsonValue(value);
    return Ok();
  });
  if (!walked) return walked;
  // pending holds failures in member order, so its front is the earliest; it counts only once the
  // whole walk has succeeded.
  if (!pending.empty()) return Fail(std::move(pending.front().second));
  return Ok();
}

}  // namespace tosk

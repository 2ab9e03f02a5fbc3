/*
 * Tests DeepEqual through pointers, C strings and containers, payload equality and typed access,
 * the event factories, the order and short-circuiting of And and Or, and domain, payload and
 * function filters, including one that reads a derived event's fields.
 */
#include "framework/event/event.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/event/filter.h"

namespace framework::event {
namespace {

// A plain payload type with a defaulted operator==, so DeepEqual compares it by value.
struct Report {
  std::string adapter;
  std::string type;
  bool operator==(const Report&) const = default;
};

// An event with fields of its own, like the ones components derive.
class ChangeEvent final : public BaseEvent {
 public:
  // Always in domain "prime" with class "observer"; only component and id vary.
  ChangeEvent(std::string component, int id)
      : BaseEvent("prime", "observer"), component(std::move(component)), id(id) {}
  std::string component;
  int id;
};

TEST(DeepEqualTest, ComparesThroughPointersAndContainers) {
  auto a1 = std::make_shared<Report>(Report{"zw", "aggregated"});
  auto a2 = std::make_shared<Report>(Report{"zw", "aggregated"});
  auto b = std::make_shared<Report>(Report{"zw", "async"});
  std::shared_ptr<Report> none;
  Report ra{"zw", "x"};
  Report rb{"zw", "x"};
  const char* ca = "text";
  std::string cb_storage = "text";
  const char* cb = cb_storage.c_str();

  // a1 and a2 are distinct objects with equal contents, so equality must come through the
  // pointed-to values, not addresses.
  EXPECT_TRUE(DeepEqual(a1, a2));
  EXPECT_FALSE(DeepEqual(a1, b));
  EXPECT_TRUE(DeepEqual(none, std::shared_ptr<Report>()));
  EXPECT_FALSE(DeepEqual(a1, none));
  EXPECT_FALSE(DeepEqual(none, a1));
  EXPECT_TRUE(DeepEqual(&ra, &rb));
  // ca and cb point to different storage holding the same text, so this passes only through
  // strcmp.
  EXPECT_TRUE(DeepEqual(ca, cb));
  // The explicit argument makes T const char* for both sides; otherwise the literal and ca would
  // deduce conflicting types.
  EXPECT_FALSE(DeepEqual<const char*>(ca, "other"));

  using Vec = std::vector<std::shared_ptr<Report>>;
  EXPECT_TRUE(DeepEqual(Vec{a1, none}, Vec{a2, none}));
  EXPECT_FALSE(DeepEqual(Vec{a1}, Vec{a1, a2}));
  EXPECT_FALSE(DeepEqual(Vec{a1, a2}, Vec{a1}));
  EXPECT_FALSE(DeepEqual(Vec{a1}, Vec{b}));

  using Map = std::map<std::string, std::shared_ptr<Report>>;
  EXPECT_TRUE(DeepEqual(Map{{"k", a1}}, Map{{"k", a2}}));
  // Map elements are pairs, so keys are compared too: equal values under different keys differ.
  EXPECT_FALSE(DeepEqual(Map{{"k", a1}}, Map{{"j", a2}}));

  using Opt = std::optional<std::unique_ptr<int>>;
  // unique_ptr inside optional: compared through the held pointers, and an engaged optional never
  // equals an empty one.
  Opt o1(std::make_unique<int>(3));
  Opt o2(std::make_unique<int>(3));
  Opt o3(std::make_unique<int>(4));
  EXPECT_TRUE(DeepEqual(o1, o2));
  EXPECT_FALSE(DeepEqual(o1, o3));
  EXPECT_FALSE(DeepEqual(o1, Opt()));
  EXPECT_TRUE(DeepEqual(Opt(), Opt()));
}

TEST(PayloadTest, EqualOnlyForSameTypeAndValue) {
  PayloadPtr by_value = MakePayload(Report{"zw", "aggregated"});
  // The same Report held through a shared_ptr gives a payload of a different type.
  PayloadPtr by_pointer = MakePayload(std::make_shared<const Report>(Report{"zw", "aggregated"}));

  EXPECT_TRUE(PayloadsEqual(by_value, MakePayload(Report{"zw", "aggregated"})));
  EXPECT_FALSE(PayloadsEqual(by_value, MakePayload(Report{"zigbee", "aggregated"})));
  EXPECT_TRUE(PayloadsEqual(
      by_pointer, MakePayload(std::make_shared<const Report>(Report{"zw", "aggregated"}))));
  // Same contents, different types.
  EXPECT_FALSE(PayloadsEqual(by_value, by_pointer));
  // int 1 and long 1 differ because the payload types differ, before any value is compared.
  EXPECT_FALSE(PayloadsEqual(MakePayload(1), MakePayload(1L)));
  EXPECT_FALSE(PayloadsEqual(by_value, nullptr));
  EXPECT_TRUE(PayloadsEqual(nullptr, nullptr));

  ASSERT_NE(by_value->As<Report>(), nullptr);
  EXPECT_EQ(by_value->As<Report>()->type, "aggregated");
  EXPECT_EQ(by_value->As<std::string>(), nullptr);
  EXPECT_EQ(by_value->Type(), typeid(Report));
}

TEST(EventTest, ConstructorsKeepDomainClassAndPayload) {
  EventPtr plain = New("prime", "observer");
  EXPECT_EQ(plain->Domain(), "prime");
  EXPECT_EQ(plain->Class(), "observer");
  EXPECT_EQ(PayloadOf<Report>(*plain), nullptr);

  auto with = NewWithPayload("vardel", "", Report{"zw", "async"});
  EXPECT_EQ(with->Domain(), "vardel");
  EXPECT_EQ(with->Class(), "");
  ASSERT_NE(PayloadOf<Report>(*with), nullptr);
  EXPECT_EQ(PayloadOf<Report>(*with)->adapter, "zw");
  EXPECT_EQ(PayloadOf<int>(*with), nullptr);

  // A PayloadPtr argument selects the non-template overload, so a null payload stays null instead
  // of being wrapped as a value.
  auto empty = NewWithPayload("vardel", "", PayloadPtr());
  EXPECT_EQ(empty->Payload(), nullptr);
  EXPECT_EQ(PayloadOf<Report>(*empty), nullptr);
}

// A filter that records that it was asked.
FilterPtr Counting(bool answer, std::vector<int>* asked, int tag) {
  // Each call appends its tag, so asked records which filters ran and in what order.
  return FilterFn([=](const Event&) {
    asked->push_back(tag);
    return answer;
  });
}

TEST(FilterTest, AndOrAskInOrderAndStopEarly) {
  EventPtr e = New("d", "c");
  struct Case {
    const char* name;
    bool use_or;
    std::vector<bool> answers;
    bool want;
    std::vector<int> want_asked;
  } cases[] = {
      {"and empty", false, {}, true, {}},
      {"or empty", true, {}, false, {}},
      {"and all accept", false, {true, true, true}, true, {0, 1, 2}},
      {"and stops at first refusal", false, {true, false, true}, false, {0, 1}},
      {"or all refuse", true, {false, false}, false, {0, 1}},
      {"or stops at first acceptance", true, {false, true, true}, true, {0, 1}},
  };
  // Example: "and stops at first refusal" answers true, false, true; the third filter must not
  // run, so asked is {0, 1}.
  for (const Case& tc : cases) {
    std::vector<int> asked;
    Filters filters;
    for (std::size_t i = 0; i < tc.answers.size(); ++i) {
      filters.push_back(Counting(tc.answers[i], &asked, static_cast<int>(i)));
    }
    FilterPtr f = tc.use_or ? Or(filters) : And(filters);
    EXPECT_EQ(f->Accept(*e), tc.want) << tc.name;
    EXPECT_EQ(asked, tc.want_asked) << tc.name;
  }
  // Null filters are left out.
  EXPECT_TRUE(And({nullptr})->Accept(*e));
  // Or left with no filters refuses, like the "or empty" case.
  EXPECT_FALSE(Or({nullptr})->Accept(*e));
  // A FilterFn built from a null function refuses every event.
  EXPECT_FALSE(FilterFn(nullptr)->Accept(*e));
}

TEST(FilterTest, DomainAndPayloadFilters) {
  FilterPtr prime = WaitForDomain("prime");
  EXPECT_TRUE(prime->Accept(*New("prime", "observer")));
  // Domain matching is exact: case and prefixes count, and the class is not consulted.
  EXPECT_FALSE(prime->Accept(*New("Prime", "observer")));
  EXPECT_FALSE(prime->Accept(*New("prim", "observer")));
  EXPECT_FALSE(prime->Accept(*New("", "prime")));

  // Compared by value, also when the payload is held through a pointer.
  FilterPtr aggregated = WaitForPayload(std::make_shared<const Report>(Report{"zw", "aggregated"}));
  auto event_of = [](std::string adapter, std::string type) {
    return NewWithPayload("vardel", "",
                          std::make_shared<const Report>(Report{std::move(adapter), type}));
  };
  EXPECT_TRUE(aggregated->Accept(*event_of("zw", "aggregated")));
  EXPECT_FALSE(aggregated->Accept(*event_of("zw", "async")));
  EXPECT_FALSE(aggregated->Accept(*event_of("zigbee", "aggregated")));
  // The same Report held by value is a different payload type from the shared_ptr, so it is
  // refused.
  EXPECT_FALSE(aggregated->Accept(*NewWithPayload("vardel", "", Report{"zw", "aggregated"})));
  // Events without a payload, or with a null one, never match.
  EXPECT_FALSE(aggregated->Accept(*New("vardel", "")));
  EXPECT_FALSE(aggregated->Accept(*NewWithPayload("vardel", "", PayloadPtr())));

  FilterPtr both = And({WaitForDomain("vardel"), aggregated});
  EXPECT_TRUE(both->Accept(*event_of("zw", "aggregated")));
  auto other_domain =
      NewWithPayload("prime", "", std::make_shared<const Report>(Report{"zw", "aggregated"}));
  EXPECT_FALSE(both->Accept(*other_domain));
}

TEST(FilterTest, FunctionFiltersSeeDerivedEvents) {
  // The function filter downcasts to reach the derived event's own fields; any other event gives
  // nullptr and is refused.
  FilterPtr device_change = And({WaitForDomain("prime"), FilterFn([](const Event& e) {
                                   const auto* c = dynamic_cast<const ChangeEvent*>(&e);
                                   return c != nullptr && c->component == "device";
                                 })});
  EXPECT_TRUE(device_change->Accept(ChangeEvent("device", 3)));
  EXPECT_FALSE(device_change->Accept(ChangeEvent("thing", 3)));
  // A plain BaseEvent in the right domain passes the domain filter but fails the downcast.
  EXPECT_FALSE(device_change->Accept(*New("prime", "observer")));
}

}  // namespace
}  // namespace framework::event

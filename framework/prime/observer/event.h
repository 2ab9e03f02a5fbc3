// Events of the home-database observer and the filters that wait for them.
//
// Both events have the domain "prime" and the class "observer". A
// RefreshEvent is published after each successful fetch of the observed
// components; a ComponentEvent after each applied "add", "edit" or "delete"
// notification.
//
// Thread safety: events are immutable; filters are safe for concurrent calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/event/event.h"
#include "framework/event/filter.h"

namespace framework::prime::observer {

inline constexpr const char* kEventDomain = "prime";
inline constexpr const char* kEventClass = "observer";

class RefreshEvent final : public event::BaseEvent {
 public:
  explicit RefreshEvent(std::vector<std::string> components)
      : BaseEvent(kEventDomain, kEventClass), components(std::move(components)) {}
  const std::vector<std::string> components;
};

class ComponentEvent final : public event::BaseEvent {
 public:
  ComponentEvent(std::string component, std::string command, int32_t id)
      : BaseEvent(kEventDomain, kEventClass),
        component(std::move(component)),
        command(std::move(command)),
        id(id) {}
  const std::string component;
  const std::string command;  // "add", "edit" or "delete"
  const int32_t id;
};

// Accepts a RefreshEvent whose Components include `component`.
event::FilterPtr WaitForRefresh(std::string component);

// Accepts a ComponentEvent for `component` whose Command is one of
// `commands`; any command when `commands` is empty.
event::FilterPtr WaitForComponent(std::string component, std::vector<std::string> commands = {});

// Accepts the events by which the observed devices change: domain "prime",
// and a RefreshEvent listing "device" or a ComponentEvent for "device" with
// the command "add", "delete" or "edit".
event::FilterPtr WaitForDeviceChange();

}  // namespace framework::prime::observer

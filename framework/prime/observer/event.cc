/*
 * Builds event filters that pick out observer events by their runtime type with dynamic_cast, then
 * match their component and command.
 */
#include "framework/prime/observer/event.h"

#include <algorithm>
#include <utility>

namespace framework::prime::observer {

event::FilterPtr WaitForRefresh(std::string component) {
  return event::FilterFn([component = std::move(component)](const event::Event& e) {
    const auto* refresh = dynamic_cast<const RefreshEvent*>(&e);
    return refresh != nullptr &&
           std::ranges::find(refresh->components, component) != refresh->components.end();
  });
}

event::FilterPtr WaitForComponent(std::string component, std::vector<std::string> commands) {
  return event::FilterFn(
      [component = std::move(component), commands = std::move(commands)](const event::Event& e) {
        const auto* change = dynamic_cast<const ComponentEvent*>(&e);
        if (change == nullptr || change->component != component) return false;
        // An empty command list accepts any command for the component.
        return commands.empty() || std::ranges::find(commands, change->command) != commands.end();
      });
}

// Accepts a device refresh or a device add, delete or edit, and only within the prime domain.
event::FilterPtr WaitForDeviceChange() {
  return event::And({event::WaitForDomain(kEventDomain),
                     event::Or({WaitForRefresh("device"),
                                WaitForComponent("device", {"add", "delete", "edit"})})});
}

}  // namespace framework::prime::observer

// The component lists of the home database and the set that gathers them.
//
// A list holds shared references to records that are never changed once
// read; a list may hold null elements (a null in the JSON array), which every
// finder skips. Lists are plain values: copying one copies the references.
//
// Components, in the order in which the database names them: "device",
// "thing", "room", "area", "house", "hub", "shortcut", "mode", "timer",
// "service", "state" (kComponents).
//
// Thread safety: const methods may run concurrently; the records are shared
// read-only.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "framework/prime/model.h"
#include "framework/prime/state.h"

namespace framework::prime {

inline constexpr std::string_view kComponentDevice = "device";
inline constexpr std::string_view kComponentThing = "thing";
inline constexpr std::string_view kComponentRoom = "room";
inline constexpr std::string_view kComponentArea = "area";
inline constexpr std::string_view kComponentHouse = "house";
inline constexpr std::string_view kComponentHub = "hub";
inline constexpr std::string_view kComponentShortcut = "shortcut";
inline constexpr std::string_view kComponentMode = "mode";
inline constexpr std::string_view kComponentTimer = "timer";
inline constexpr std::string_view kComponentService = "service";
inline constexpr std::string_view kComponentState = "state";

// Every component, in order.
inline constexpr std::array<std::string_view, 11> kComponents = {
    kComponentDevice, kComponentThing,   kComponentRoom,     kComponentArea,
    kComponentHouse,  kComponentHub,     kComponentShortcut, kComponentMode,
    kComponentTimer,  kComponentService, kComponentState};

// True when `name` is one of kComponents (exactly).
bool IsComponent(std::string_view name);

// A list of records with an integer ID.
template <class T>
class RecordList : public std::vector<std::shared_ptr<const T>> {
 public:
  using std::vector<std::shared_ptr<const T>>::vector;

  // The first record, in list order, whose ID equals `id`; nullptr when none.
  std::shared_ptr<const T> FindByID(int32_t id) const {
    for (const auto& r : *this) {
      if (r && r->id == id) return r;
    }
    return nullptr;
  }
};

class Devices : public RecordList<Device> {
 public:
  using RecordList<Device>::RecordList;

  // The first device, in list order, for which MatchesTopic(topic) holds.
  std::shared_ptr<const Device> FindByTopic(std::string_view topic) const;
  // The first device with a service whose Addr equals `address` exactly.
  std::shared_ptr<const Device> FindByServiceAddress(std::string_view address) const;
  // For each device in list order, the device once for every occurrence of
  // its ID among `ids`.
  Devices FilterByIDs(std::span<const int32_t> ids) const;
  Devices FilterByIDs(std::initializer_list<int32_t> ids) const {
    return FilterByIDs(std::span<const int32_t>(ids));
  }
  // The devices, in list order, whose thing id (unset reads as 0) equals
  // `thing_id`; an empty list for thing id 0.
  Devices FilterByThingID(int32_t thing_id) const;
};

using Things = RecordList<Thing>;
using Rooms = RecordList<Room>;
using Areas = RecordList<Area>;
using Shortcuts = std::vector<std::shared_ptr<const Shortcut>>;
using Modes = std::vector<std::shared_ptr<const Mode>>;
using Timers = std::vector<std::shared_ptr<const Timer>>;

// One result per component: empty or unset when the component was not asked
// for or not delivered.
struct ComponentSet {
  prime::Devices devices;                  // "device"
  prime::Things things;                    // "thing"
  prime::Rooms rooms;                      // "room"
  prime::Areas areas;                      // "area"
  std::optional<prime::House> house;       // "house"
  std::optional<prime::Hub> hub;           // "hub"
  prime::Shortcuts shortcuts;              // "shortcut"
  prime::Modes modes;                      // "mode"
  prime::Timers timers;                    // "timer"
  std::optional<OstrelServices> services;  // "service"
  std::optional<prime::State> state;       // "state"
};

}  // namespace framework::prime

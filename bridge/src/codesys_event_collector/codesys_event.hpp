// The events about the CODESYS runtime that travel on the event channel.
//
//   switch (event.kind()) {
//     case CodesysEvent::Kind::RuntimeStop: ...
//     case CodesysEvent::Kind::StateChanged:
//       if (event.state_changed()->state == ApplicationState::Run) ...
//   }
//
// Events are plain values: a copy is a deep copy (a StateChanged copy owns its
// own application name).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "event_protocol/event_protocol.hpp"

namespace karvel_bridge::codesys_event_collector {

using event_protocol::ApplicationState;

// The payload of StateChanged: which application changed to which state.
struct StateChangedValue {
  std::string application_name;
  ApplicationState state = ApplicationState::None;

  friend bool operator==(const StateChangedValue&, const StateChangedValue&) = default;
};

class CodesysEvent {
 public:
  // The variants, in declaration order.
  enum class Kind : std::uint8_t {
    StartDone,
    StopDone,
    ResetDone,
    ExitDone,
    AllBootProjectsLoaded,
    StateChanged,
    AppException,
    DeviceInteractiveLogin,
    RuntimeStart,
    RuntimeStop,
  };

  // A variant without payload. StateChanged needs its value: asking for it
  // here is a fault of the caller and throws std::invalid_argument.
  explicit CodesysEvent(Kind kind) : kind_(kind) {
    if (kind == Kind::StateChanged) {
      throw std::invalid_argument("CodesysEvent::StateChanged needs a StateChangedValue");
    }
  }
  // A StateChanged event.
  explicit CodesysEvent(StateChangedValue value)
      : kind_(Kind::StateChanged), state_changed_(std::move(value)) {}

  static CodesysEvent start_done() { return CodesysEvent(Kind::StartDone); }
  static CodesysEvent stop_done() { return CodesysEvent(Kind::StopDone); }
  static CodesysEvent reset_done() { return CodesysEvent(Kind::ResetDone); }
  static CodesysEvent exit_done() { return CodesysEvent(Kind::ExitDone); }
  static CodesysEvent all_boot_projects_loaded() { return CodesysEvent(Kind::AllBootProjectsLoaded); }
  static CodesysEvent state_changed(StateChangedValue value) { return CodesysEvent(std::move(value)); }
  static CodesysEvent app_exception() { return CodesysEvent(Kind::AppException); }
  static CodesysEvent device_interactive_login() { return CodesysEvent(Kind::DeviceInteractiveLogin); }
  static CodesysEvent runtime_start() { return CodesysEvent(Kind::RuntimeStart); }
  static CodesysEvent runtime_stop() { return CodesysEvent(Kind::RuntimeStop); }

  Kind kind() const noexcept { return kind_; }
  // The payload of a StateChanged event; nullptr for every other variant.
  const StateChangedValue* state_changed() const noexcept {
    return state_changed_ ? &*state_changed_ : nullptr;
  }

  friend bool operator==(const CodesysEvent&, const CodesysEvent&) = default;

 private:
  Kind kind_;
  std::optional<StateChangedValue> state_changed_;
};

// The variant's name, e.g. "AllBootProjectsLoaded".
std::string_view kind_name(CodesysEvent::Kind kind) noexcept;

// StateChangedValue { application_name: "App", state: Run }
std::string debug_form(const StateChangedValue& value);
// RuntimeStop, or StateChanged(StateChangedValue { application_name: "App", state: Run })
std::string debug_form(const CodesysEvent& event);

}  // namespace karvel_bridge::codesys_event_collector

// "{}" of an event or of a StateChangedValue writes its debug form.
template <>
struct fmt::formatter<karvel_bridge::codesys_event_collector::CodesysEvent>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const karvel_bridge::codesys_event_collector::CodesysEvent& event, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        karvel_bridge::codesys_event_collector::debug_form(event), ctx);
  }
};

template <>
struct fmt::formatter<karvel_bridge::codesys_event_collector::StateChangedValue>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const karvel_bridge::codesys_event_collector::StateChangedValue& value,
              Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        karvel_bridge::codesys_event_collector::debug_form(value), ctx);
  }
};

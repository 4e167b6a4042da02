/*
 * Turns connector events into text. Each kind has a fixed name, and an event prints as that name
 * unless it carries a state change, in which case the application name and state are added in
 * parentheses.
 */
#include "codesys_event_collector/codesys_event.hpp"

#include "log/log.hpp"
#include "utf8/debug_quote.hpp"

namespace karvel_bridge::codesys_event_collector {

std::string_view kind_name(CodesysEvent::Kind kind) noexcept {
  using K = CodesysEvent::Kind;
  switch (kind) {
    case K::StartDone: return "StartDone";
    case K::StopDone: return "StopDone";
    case K::ResetDone: return "ResetDone";
    case K::ExitDone: return "ExitDone";
    case K::AllBootProjectsLoaded: return "AllBootProjectsLoaded";
    case K::StateChanged: return "StateChanged";
    case K::AppException: return "AppException";
    case K::DeviceInteractiveLogin: return "DeviceInteractiveLogin";
    case K::RuntimeStart: return "RuntimeStart";
    case K::RuntimeStop: return "RuntimeStop";
  }
  // Reached only by a value outside the cases above, since each of them returns.
  return "CodesysEvent";
}

std::string debug_form(const StateChangedValue& value) {
  // Doubled braces are fmt's escape for a single literal brace.
  return fmt::format("StateChangedValue {{ application_name: {}, state: {} }}",
                     karvel::utf8::debug_quote(value.application_name),
                     event_protocol::debug_form(value.state));
}

std::string debug_form(const CodesysEvent& event) {
  // A null pointer means there is no state-change payload, and the bare kind name is used.
  if (const StateChangedValue* value = event.state_changed()) {
    return fmt::format("StateChanged({})", debug_form(*value));
  }
  return std::string(kind_name(event.kind()));
}

}  // namespace karvel_bridge::codesys_event_collector

/*
 * Turns events from a broadcast channel into LED operations. A single task receives an event, logs
 * it, looks up its operation with led_operation_for() and awaits that before it receives again, so
 * operations never overlap and events wait in the channel meanwhile. Exceptions are not caught, so
 * a failing operation ends the task.
 */
#include "led_event_handler/led_event_handler.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "utils/concurrency.hpp"

namespace karvel_bridge::led_event_handler {
namespace {

constexpr std::string_view kLogTarget = "karvel_bridge::led_event_handler";

namespace broadcast = karvel::platform::broadcast;
using event_protocol::ApplicationState;

}  // namespace

LedOperation led_operation_for(const CodesysEvent& event) {
  using Kind = CodesysEvent::Kind;
  switch (event.kind()) {
    case Kind::RuntimeStop:
      return &LedController::led_all_off;
    case Kind::ResetDone:
    case Kind::ExitDone:
      return &LedController::led_orange;
    case Kind::AppException:
      return &LedController::led_red;
    case Kind::DeviceInteractiveLogin:
      return &LedController::led_blink;
    case Kind::StateChanged:
      switch (event.state_changed()->state) {
        case ApplicationState::Run:
          return &LedController::led_green;
        case ApplicationState::Stop:
          return &LedController::led_orange;
        default:
          return nullptr;
      }
    case Kind::StartDone:
    case Kind::StopDone:
    case Kind::AllBootProjectsLoaded:
    case Kind::RuntimeStart:
      return nullptr;
  }
  // Reached only if kind() holds a value outside the enumeration. The outer switch has no default
  // label, which lets a compiler warn when a new kind is not handled.
  return nullptr;
}

LedEventHandler::LedEventHandler(EventReceiver event_receiver,
                                 std::unique_ptr<LedController> controller)
    : event_receiver_(std::move(event_receiver)), controller_(std::move(controller)) {}

// The handler is taken by value so that the coroutine frame owns the receiver and the controller;
// a reference would dangle once the spawning function returns.
Task<void> LedEventHandler::run(LedEventHandler handler) {
  for (;;) {
    broadcast::RecvResult<CodesysEvent> item = co_await handler.event_receiver_.recv();
    if (const auto* lagged = std::get_if<broadcast::Lagged>(&item)) {
      // A lag stands for lost events and carries none itself, so there is no operation to run and
      // the loop goes on receiving.
      KLOG_WARN(kLogTarget, "LedEventHandler: Event channel lagged events: {}", lagged->n);
      continue;
    }
    if (std::holds_alternative<broadcast::Closed>(item)) {
      throw std::runtime_error("LedEventHandler: Event channel closed unexpectedly");
    }
    const CodesysEvent& event = std::get<CodesysEvent>(item);
    KLOG_INFO(kLogTarget, "Received event: {}", event);
    if (const LedOperation operation = led_operation_for(event)) {
      co_await ((*handler.controller_).*operation)();
    }
  }
}

void spawn_led_event_handler(EventReceiver receiver, std::unique_ptr<LedController> controller,
                             TaskSet& task_set) {
  utils::spawn_into_task_set(
      task_set, LedEventHandler::run(LedEventHandler(std::move(receiver), std::move(controller))));
}

}  // namespace karvel_bridge::led_event_handler

// The component that shows the CODESYS runtime's state on the run LED: it
// takes every event of the event channel, logs it, and runs the matching LED
// operation to its end before it takes the next.
#pragma once

#include <memory>

#include "codesys_event_collector/codesys_event.hpp"
#include "led_controller/led_controller.hpp"
#include "runtime/runtime.hpp"
#include "sync/broadcast.hpp"

namespace karvel_bridge::led_event_handler {

using codesys_event_collector::CodesysEvent;
using karvel::platform::Task;
using karvel::platform::TaskSet;
using led_controller::LedController;

using EventReceiver = karvel::platform::broadcast::Receiver<CodesysEvent>;

// The LED operation an event leads to, or nullptr for an event that is only
// logged:
//   RuntimeStop                                 led_all_off
//   StateChanged with state Run                 led_green
//   ResetDone, ExitDone, StateChanged with Stop led_orange
//   AppException                                led_red
//   DeviceInteractiveLogin                      led_blink
// The application name of a state change plays no part.
using LedOperation = Task<void> (LedController::*)();
LedOperation led_operation_for(const CodesysEvent& event);

class LedEventHandler {
 public:
  LedEventHandler(EventReceiver event_receiver, std::unique_ptr<LedController> controller);

  // Receives events until the task is aborted: logs each one at INFO
  // ("Received event: " and its debug form), then awaits its LED operation.
  // A lag is logged at WARN and skipped. Never returns: a closed channel, or
  // a failed LED file access, ends it with an exception (the task's panic).
  static Task<void> run(LedEventHandler handler);

 private:
  EventReceiver event_receiver_;
  std::unique_ptr<LedController> controller_;
};

// Builds the handler from the receiver and the controller and spawns its run
// into `task_set`; returns without waiting for the task to start.
void spawn_led_event_handler(EventReceiver receiver, std::unique_ptr<LedController> controller,
                             TaskSet& task_set);

}  // namespace karvel_bridge::led_event_handler

// The service run of karvel-bridge: the task set and the cancellation token
// of the components, their start-up in order, supervision and stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "error/error.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge {

// Target of the records of the start-up and of the service run.
inline constexpr std::string_view kLogTarget = "karvel_bridge";

// The shutdown channel: bounded, capacity 1, unit messages. Its one sender
// belongs to the signal task; the receiver to run_service. It closes when the
// sender is dropped.
inline constexpr std::size_t kShutdownChannelCapacity = 1;
using ShutdownChannel = karvel::platform::BoundedChannel<std::monostate>;
using ShutdownSender = ShutdownChannel::Sender;
using ShutdownReceiver = ShutdownChannel::Receiver;

// Errors of run_service when a member of the task set ended first.
inline constexpr std::string_view kEmptyTaskSetMessage = "Unexpected empty JoinSet";
inline constexpr std::string_view kTaskReturnedMessage = "Thread closed unexpectedly";

// Starts the components into a new task set with a new cancellation token,
// then waits for a stop request on `shutdown_receiver` (a message or the
// channel closing) or for the end of any component task, whichever comes
// first. A stop request cancels the token and gives success; the end of a
// task cancels the token, aborts the other tasks and gives an error that
// says how the task ended. Nothing waits for the tasks to wind down.
//
// `codesys_address` is borrowed for the whole run.
karvel::platform::Task<karvel::platform::Result<void>> run_service(
    std::filesystem::path socket_path, std::filesystem::path led_class_dir,
    boost::asio::ip::tcp::acceptor proxy_listener, std::uint16_t codesys_http_webserver_port,
    const std::string& codesys_address, ShutdownReceiver shutdown_receiver);

namespace service {

// What the start-up of the components hands back to be held until the stop:
// released first on the way out, before the token and the task set.
using StartedComponents = std::shared_ptr<void>;

// Starts the components: spawns their tasks into the task set and gives them
// the token (or clones of it). Runs on the caller's thread, in one go.
using ComponentStarter = std::function<StartedComponents(karvel::platform::TaskSet& task_set,
                                                         const karvel::platform::CancelToken& cancel_token)>;

// The body of run_service with the component start-up as a parameter.
karvel::platform::Task<karvel::platform::Result<void>> supervise(ShutdownReceiver shutdown_receiver,
                                                                 ComponentStarter start_components);

// The error for the end of a member of the task set; nullopt stands for an
// empty set.
karvel::platform::Error task_end_error(const std::optional<karvel::platform::JoinOutcome>& outcome);

}  // namespace service

// A fair coin for the waits that must not favour either of two ready sides.
bool fair_coin();

}  // namespace karvel_bridge

#include "lib.hpp"

#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "codesys_event_collector/codesys_event_collector.hpp"
#include "codesys_visu_proxy/codesys_visu_proxy.hpp"
#include "led_controller/led_controller.hpp"
#include "led_event_handler/led_event_handler.hpp"
#include "log/log.hpp"

namespace karvel_bridge {

namespace platform = karvel::platform;
using platform::CancelToken;
using platform::Error;
using platform::JoinOutcome;
using platform::Result;
using platform::Task;
using platform::TaskSet;
using codesys_event_collector::CodesysEventCollector;
using codesys_event_collector::EventReceiver;
using codesys_visu_proxy::start_visu_proxy;
using led_controller::create_led_controller;
using led_controller::LedController;
using led_event_handler::spawn_led_event_handler;

bool fair_coin() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

namespace service {

namespace {

// What ended the wait: the shutdown channel (a message or its end) or the
// task set (a member's end, or nullopt for an empty set).
struct ShutdownRequested {};
using StopCause = std::variant<ShutdownRequested, std::optional<JoinOutcome>>;

// Waits for the first of the two; when both are ready, a fresh coin decides
// which one is looked at first.
Task<StopCause> wait_for_stop(ShutdownReceiver& shutdown_receiver, TaskSet& task_set) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (fair_coin()) {
    auto wait = shutdown_receiver.recv() || task_set.join_next();
    auto first = co_await std::move(wait);
    if (first.index() == 0) co_return ShutdownRequested{};
    co_return std::get<1>(std::move(first));
  }
  auto wait = task_set.join_next() || shutdown_receiver.recv();
  auto first = co_await std::move(wait);
  if (first.index() == 1) co_return ShutdownRequested{};
  co_return std::get<0>(std::move(first));
}

}  // namespace

Error task_end_error(const std::optional<JoinOutcome>& outcome) {
  if (!outcome) return Error(std::string(kEmptyTaskSetMessage));
  if (outcome->kind == JoinOutcome::Kind::Returned) return Error(std::string(kTaskReturnedMessage));
  return Error(outcome->failure_text());
}

Task<Result<void>> supervise(ShutdownReceiver shutdown_receiver, ComponentStarter start_components) {
  // Declared in this order so that leaving releases the components first,
  // then this handle of the token, then the task set (aborting what is left
  // in it); the receiver, a parameter, goes last.
  TaskSet task_set;
  CancelToken cancel_token;
  StartedComponents components = start_components(task_set, cancel_token);

  auto wait = wait_for_stop(shutdown_receiver, task_set);
  StopCause cause = co_await std::move(wait);

  if (std::holds_alternative<ShutdownRequested>(cause)) {
    KLOG_INFO(kLogTarget, "Abort signal received. Shutting down.");
    cancel_token.cancel();
    co_return Result<void>{};
  }
  cancel_token.cancel();
  task_set.abort_all();
  co_return task_end_error(std::get<1>(cause));
}

}  // namespace service

Task<Result<void>> run_service(std::filesystem::path socket_path, std::filesystem::path led_class_dir,
                               boost::asio::ip::tcp::acceptor proxy_listener,
                               std::uint16_t codesys_http_webserver_port, const std::string& codesys_address,
                               ShutdownReceiver shutdown_receiver) {
  // The listener moves on into the proxy; a shared holder lets the start-up
  // function stay copyable.
  auto listener = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(proxy_listener));
  service::ComponentStarter start_components =
      [&socket_path, &led_class_dir, listener, codesys_http_webserver_port, &codesys_address](
          TaskSet& task_set, const CancelToken& cancel_token) -> service::StartedComponents {
    // Every receiver of the event channel exists before the socket watcher,
    // the first task that can publish, is spawned.
    auto collector = std::make_shared<CodesysEventCollector>(std::move(socket_path));
    std::unique_ptr<LedController> led_controller = create_led_controller(std::move(led_class_dir));
    EventReceiver led_receiver = collector->subscribe();
    spawn_led_event_handler(std::move(led_receiver), std::move(led_controller), task_set);
    collector->start(cancel_token, task_set);
    CancelToken proxy_token = cancel_token;
    start_visu_proxy(std::move(*listener), codesys_http_webserver_port, codesys_address,
                     std::move(proxy_token), task_set);
    // The collector holds a sender of the event channel until the stop.
    return collector;
  };
  auto run = service::supervise(std::move(shutdown_receiver), std::move(start_components));
  co_return co_await std::move(run);
}

}  // namespace karvel_bridge

// The start-up of karvel-bridge: process set-up, the main body run on the
// runtime, the proxy listener and the shutdown signal task.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "lib.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge {

// The events socket of the CODESYS runtime extension.
inline constexpr const char* SOCKET_PATH = "/run/codesysextension/events.sock";
// The Linux LED class folder; LED paths are formed by appending to it.
inline constexpr const char* LED_CLASS_DIR = "/sys/class/leds/";
inline constexpr std::uint16_t kProxyListenBacklog = 1024;
// How long the ending process waits for blocking file work still under way
// (an LED file whose driver hangs) before it ends without it.
inline constexpr std::chrono::seconds kShutdownWaitLimit{2};

// Done first at process start: standard input, output and error are opened
// on /dev/null if they are closed, and SIGPIPE is ignored so that a write to
// a closed socket or pipe fails with an error instead of ending the process.
void prepare_process();

// The proxy's listener on 127.0.0.1:`port`: IPv4, non-blocking, closed on
// exec, SO_REUSEADDR, backlog 1024. Throws std::runtime_error
// ("Failed to bind proxy listener: <error>") when it cannot be bound.
boost::asio::ip::tcp::acceptor bind_proxy_listener(const karvel::platform::Executor& ex, std::uint16_t port);

// Waits for SIGTERM or SIGINT, logs which one came and sends one message on
// the shutdown channel. Throws when a signal stream cannot be opened; the
// sender then goes with the unwinding, which closes the channel.
karvel::platform::Task<void> shutdown_signal_task(ShutdownSender sender);

// The main body: command line (`args`, the process's arguments), logging,
// paths, environment, proxy listener, signal task, run_service, and the last
// log line. Ends the process itself with status 1 when run_service fails; an
// exception that escapes it is a panic of the start-up.
karvel::platform::Task<void> main_async_body(std::vector<std::string> args);

// The panic report on standard error: "main thread panicked: <message>".
void report_panic(const std::exception_ptr& panic);

// The whole program: builds the runtime, runs the main body on it with the
// process's arguments, shuts it down. Returns the exit status (0, or 101
// after a panic); when blocking work outlasts kShutdownWaitLimit, ends the
// process itself with that status.
int run_main(std::vector<std::string> args);

}  // namespace karvel_bridge

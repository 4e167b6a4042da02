// One subscription attempt on the events socket: connect, register for one
// event, then publish every message of the connection as a CodesysEvent.
#pragma once

#include <cstddef>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "codesys_event_collector/codesys_connector.hpp"
#include "error/error.hpp"

namespace karvel_bridge::codesys_event_collector {

inline constexpr std::string_view kCodesysEventSubscriberLogTarget =
    "karvel_bridge::codesys_event_collector::codesys_event_subscriber";

// The buffer of the one read that receives the registration reply.
inline constexpr std::size_t RESPONSE_BUFFER_SIZE = 12;

// One attempt. It never ends with success: it returns the error that ended
// it. Holds the connector's connect_lock only while connecting. An abort
// ends it where it waits, closing the socket and releasing the lock.
boost::asio::awaitable<karvel::platform::Error> subscribe_to_event(CodesysConnector connector,
                                                                   EventId served);

// Connects `socket` to a Unix-domain stream socket without blocking the
// thread. A path beginning with a NUL byte names an abstract socket (the
// bytes after the NUL). Fails with the I/O error itself, or with the path
// errors "path must be shorter than SUN_LEN", "paths must not contain
// interior null bytes" and "abstract socket name must be shorter than
// SUN_LEN".
boost::asio::awaitable<karvel::platform::Result<void>> connect_unix_stream(
    boost::asio::local::stream_protocol::socket& socket, const std::filesystem::path& path);

// The event that a message on a connection for `served` stands for; an
// error for a short message on the StateChanged connection.
karvel::platform::Result<CodesysEvent> event_for(EventId served,
                                                 const event_protocol::EventMessage& message);

}  // namespace karvel_bridge::codesys_event_collector

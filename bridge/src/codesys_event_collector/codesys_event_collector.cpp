#include "codesys_event_collector/codesys_event_collector.hpp"

#include <utility>

#include "codesys_event_collector/codesys_connector.hpp"
#include "codesys_event_collector/socket_watcher.hpp"

namespace karvel_bridge::codesys_event_collector {

namespace {

// The sender of a new channel; its first receiver is dropped at once.
EventSender new_event_channel() {
  auto [sender, receiver] = karvel::platform::broadcast::channel<CodesysEvent>(EVENT_CHANNEL_CAPACITY);
  return std::move(sender);
}

}  // namespace

CodesysEventCollector::CodesysEventCollector(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)), event_sender_(new_event_channel()) {}

EventReceiver CodesysEventCollector::subscribe() const { return event_sender_.subscribe(); }

void CodesysEventCollector::start(const karvel::platform::CancelToken& cancel_token,
                                  karvel::platform::TaskSet& task_set) const {
  CodesysConnector connector(event_sender_, socket_path_, cancel_token);
  EventReceiver connector_receiver = connector.event_sender().subscribe();
  // The abort handles are dropped at once: only the task set stops these.
  task_set.spawn(CodesysConnector::run(std::move(connector), std::move(connector_receiver)));

  SocketWatcher watcher(event_sender_, socket_path_);
  task_set.spawn(SocketWatcher::run(std::move(watcher)));
}

}  // namespace karvel_bridge::codesys_event_collector

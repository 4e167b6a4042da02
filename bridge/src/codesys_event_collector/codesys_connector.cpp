#include "codesys_event_collector/codesys_connector.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include "codesys_event_collector/codesys_event_subscriber.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge::codesys_event_collector {

namespace broadcast = karvel::platform::broadcast;

CodesysConnector::CodesysConnector(EventSender event_sender, std::filesystem::path socket_path,
                                   const karvel::platform::CancelToken& cancel_token)
    : event_sender_(std::move(event_sender)),
      socket_path_(std::make_shared<const std::filesystem::path>(std::move(socket_path))),
      connect_lock_(std::make_shared<karvel::platform::AsyncMutex>()),
      subscriptions_(std::make_shared<Subscriptions>()),
      cancel_token_(cancel_token) {}

boost::asio::awaitable<void> CodesysConnector::run(CodesysConnector self, EventReceiver event_receiver) {
  for (;;) {
    EventRecvResult result = co_await event_receiver.recv();
    if (const auto* lagged = std::get_if<broadcast::Lagged>(&result)) {
      KLOG_WARN(CODESYS_CONNECTOR_TARGET, "CodesysConnector: Event channel missed events: {}",
                lagged->n);
      continue;
    }
    if (std::holds_alternative<broadcast::Closed>(result)) {
      throw std::runtime_error("CodesysConnector: Event channel closed unexpectedly");
    }
    switch (std::get<CodesysEvent>(result).kind()) {
      case CodesysEvent::Kind::RuntimeStart:
        co_await self.subscribe();
        break;
      case CodesysEvent::Kind::RuntimeStop:
        co_await self.stop_subscriptions();
        break;
      default:
        break;  // the subscription tasks' own events are not the connector's
    }
  }
}

boost::asio::awaitable<void> CodesysConnector::subscribe() const {
  {
    auto guard = co_await subscriptions_->lock.lock();
    // Running or ended, any entry means this start was handled already.
    if (!subscriptions_->set.empty()) co_return;
  }
  for (EventId id : SUBSCRIBED_EVENTS) {
    auto guard = co_await subscriptions_->lock.lock();
    subscriptions_->set.spawn(run_event_subscription(*this, id));  // abort handle dropped
  }
  // Detached: nothing aborts a cancel watcher, and none ends before the
  // token is cancelled.
  karvel::platform::spawn(karvel::platform::Runtime::current()->executor(),
                          stop_subscriptions_on_cancel(*this));
}

boost::asio::awaitable<void> CodesysConnector::stop_subscriptions() const {
  auto guard = co_await subscriptions_->lock.lock();
  subscriptions_->set.abort_all();
  // Outcomes (returned, aborted, panicked) are of no interest here.
  while (co_await subscriptions_->set.join_next()) {
  }
}

boost::asio::awaitable<void> CodesysConnector::stop_subscriptions_on_cancel(CodesysConnector self) {
  co_await self.cancel_token_.cancelled();
  co_await self.stop_subscriptions();
}

boost::asio::awaitable<std::size_t> CodesysConnector::subscription_count() const {
  auto guard = co_await subscriptions_->lock.lock();
  co_return subscriptions_->set.size();
}

boost::asio::awaitable<void> run_event_subscription(CodesysConnector connector, EventId served) {
  std::uint32_t attempts = 0;
  while (attempts < MAX_SUBSCRIBE_ATTEMPTS) {
    ++attempts;
    const karvel::platform::Error error = co_await subscribe_to_event(connector, served);
    KLOG_TRACE(CODESYS_CONNECTOR_TARGET, "Could not subscribe to event: {}", error.report());
    co_await karvel::platform::sleep_for(SUBSCRIBE_RETRY_DELAY);
  }
  KLOG_ERROR(CODESYS_CONNECTOR_TARGET, "Could not subscribe to event {}.", served);
}

}  // namespace karvel_bridge::codesys_event_collector

#include "codesys_event_collector/codesys_connector.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "codesys_event_collector/codesys_event_subscriber.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge::codesys_event_collector {

namespace broadcast = karvel::platform::broadcast;

CodesysConnector::CodesysConnector(EventSender event_sender, std::filesystem::path socket_path,
                                   const karvel::platform::CancelToken& cancel_token, RetryDelay retry_delay)
    : event_sender_(std::move(event_sender)),
      socket_path_(std::make_shared<const std::filesystem::path>(std::move(socket_path))),
      connect_lock_(std::make_shared<karvel::platform::AsyncMutex>()),
      subscriptions_(std::make_shared<Subscriptions>()),
      cancel_token_(cancel_token),
      retry_delay_(retry_delay) {}

boost::asio::awaitable<void> CodesysConnector::run(CodesysConnector self, EventReceiver event_receiver) {
  for (;;) {
    EventRecvResult result = co_await event_receiver.recv();
    if (const auto* lagged = std::get_if<broadcast::Lagged>(&result)) {
      KLOG_WARN(kCodesysConnectorLogTarget, "CodesysConnector: Event channel missed events: {}",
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
  karvel::platform::CancelToken stopped;
  {
    auto guard = co_await subscriptions_->lock.lock();
    // Running or ended, any entry means this start was handled already.
    if (!subscriptions_->set.empty()) co_return;
    subscriptions_->stopped = stopped;
  }
  for (EventId id : SUBSCRIBED_EVENTS) {
    auto guard = co_await subscriptions_->lock.lock();
    subscriptions_->set.spawn(run_event_subscription(*this, id));  // abort handle dropped
  }
  // Detached: nothing aborts a cancel watcher; it ends with the service's
  // cancel token or with the subscriptions it was started for.
  karvel::platform::spawn(karvel::platform::Runtime::current()->executor(),
                          stop_subscriptions_on_cancel(*this, std::move(stopped)));
}

boost::asio::awaitable<void> CodesysConnector::stop_subscriptions() const {
  auto guard = co_await subscriptions_->lock.lock();
  subscriptions_->set.abort_all();
  // Outcomes (returned, aborted, panicked) are of no interest here.
  while (co_await subscriptions_->set.join_next()) {
  }
  // Whatever filled the set has ended: its cancel watcher can go.
  subscriptions_->stopped.cancel();
}

boost::asio::awaitable<void> CodesysConnector::stop_subscriptions_on_cancel(
    CodesysConnector self, karvel::platform::CancelToken stopped) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto wait = self.cancel_token_.cancelled() || stopped.cancelled();
  const auto first = co_await std::move(wait);
  // Stopped already, on RuntimeStop: nothing of this start is left to stop.
  if (first.index() == 1) co_return;
  co_await self.stop_subscriptions();
}

std::size_t CodesysConnector::copies() const { return static_cast<std::size_t>(subscriptions_.use_count()); }

boost::asio::awaitable<std::size_t> CodesysConnector::subscription_count() const {
  auto guard = co_await subscriptions_->lock.lock();
  co_return subscriptions_->set.size();
}

boost::asio::awaitable<void> run_event_subscription(CodesysConnector connector, EventId served) {
  std::uint32_t attempts = 0;
  while (attempts < MAX_SUBSCRIBE_ATTEMPTS) {
    ++attempts;
    const karvel::platform::Error error = co_await subscribe_to_event(connector, served);
    KLOG_TRACE(kCodesysConnectorLogTarget, "Could not subscribe to event: {}", error.report());
    co_await karvel::platform::sleep_for(connector.retry_delay());
  }
  KLOG_ERROR(kCodesysConnectorLogTarget, "Could not subscribe to event {}.", served);
}

}  // namespace karvel_bridge::codesys_event_collector

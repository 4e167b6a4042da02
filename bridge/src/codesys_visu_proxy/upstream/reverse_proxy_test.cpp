// The pooled upstream client on its own: pool limits, idle expiry (with a
// shortened idle timeout) and connections shared between workers.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/upstream/reverse_proxy.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/testing/test_upstream.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using namespace std::chrono_literals;

// A GET through `client`, its body read to the end; returns the body.
std::string get(asio::any_io_executor ex, HttpClient& client, const UpstreamTarget& target, const std::string& path) {
  auto run = [&client, &target, path]() -> Task<std::string> {
    HttpClient::Outgoing request;
    request.method = "GET";
    request.target = path;
    Response response = co_await client.send(target, request);
    std::string body;
    std::vector<char> buffer(65536);
    while (std::size_t n = co_await response.body.reader()->read_some(asio::buffer(buffer))) body.append(buffer.data(), n);
    co_return body;
  };
  return asio::co_spawn(ex, run(), asio::use_future).get();
}

// `count` GETs of `path` through `client`, all answers left open: each holds
// its connection until its body is read.
Task<std::vector<Response>> open_gets(HttpClient& client, const UpstreamTarget& target, std::string path,
                                      int count) {
  std::vector<Response> open;
  for (int i = 0; i < count; ++i) {
    HttpClient::Outgoing request;
    request.method = "GET";
    request.target = path;
    open.push_back(co_await client.send(target, request));
  }
  co_return open;
}

// Reads every body of `answers` to its end; returns their total size.
Task<std::size_t> read_bodies(std::vector<Response>& answers) {
  std::size_t total = 0;
  std::vector<char> buffer(65536);
  for (Response& response : answers) {
    while (std::size_t n = co_await response.body.reader()->read_some(asio::buffer(buffer))) total += n;
  }
  co_return total;
}

TEST(HttpClient, KeepsAtMost32IdleConnectionsAndExpiresThem) {
  testing::TestUpstream upstream;
  testing::IoThreads io;
  ClientSettings settings;
  settings.idle_timeout = 500ms;
  HttpClient client(io.executor(), settings);
  UpstreamTarget target = UpstreamTarget::parse("http://127.0.0.1:" + std::to_string(upstream.port())).value();
  // 40 answers open at once.
  auto run = [&client, &target]() -> Task<std::size_t> {
    std::vector<Response> open = co_await open_gets(client, target, "/download/5000", 40);
    co_return co_await read_bodies(open);
  };
  EXPECT_EQ(asio::co_spawn(io.executor(), run(), asio::use_future).get(), 40u * 5000);
  EXPECT_EQ(upstream.connections_accepted(), 40);
  EXPECT_EQ(client.idle_connections(target.host_header), 32u);
  // Reused, not reopened.
  EXPECT_THAT(get(io.executor(), client, target, "/echo"), ::testing::StartsWith("GET /echo HTTP/1.1\n"));
  EXPECT_EQ(upstream.connections_accepted(), 40);
  // Idle past the timeout: closed without any further request.
  EXPECT_TRUE(karvel::test_support::eventually([&] { return client.idle_connections(target.host_header) == 0; }));
}

// A connection pooled by one worker serves a request made on another: it
// moves over rather than a new one being opened.
TEST(HttpClient, PooledConnectionMovesToTheWorkerThatNeedsIt) {
  testing::TestUpstream upstream;
  karvel::platform::Runtime runtime(2);
  const std::vector<asio::any_io_executor> workers = runtime.worker_executors();
  HttpClient client(runtime.executor());
  UpstreamTarget target = UpstreamTarget::parse("http://127.0.0.1:" + std::to_string(upstream.port())).value();
  for (int round = 0; round < 3; ++round) {
    for (const asio::any_io_executor& worker : workers) {
      EXPECT_THAT(get(worker, client, target, "/length/200000"), ::testing::SizeIs(200000));
      EXPECT_THAT(get(worker, client, target, "/echo"), ::testing::StartsWith("GET /echo HTTP/1.1\n"));
    }
  }
  EXPECT_EQ(upstream.connections_accepted(), 1);
  EXPECT_EQ(client.idle_connections(target.host_header), 1u);
}

// Workers taking connections out of and putting them back into the pool at
// the same time, each with more answers open than the pool keeps: every body
// arrives whole, and the limit holds once they are done. Run under the
// thread checker, it also looks for races in the pool.
TEST(HttpClient, ConcurrentWorkersShareThePoolWithinItsLimit) {
  testing::TestUpstream upstream;
  karvel::platform::Runtime runtime(4);
  HttpClient client(runtime.executor());
  UpstreamTarget target = UpstreamTarget::parse("http://127.0.0.1:" + std::to_string(upstream.port())).value();
  auto burst = [&client, &target]() -> Task<std::size_t> {
    std::size_t total = 0;
    for (int round = 0; round < 20; ++round) {
      std::vector<Response> open = co_await open_gets(client, target, "/length/3000", 12);
      total += co_await read_bodies(open);
    }
    co_return total;
  };
  std::vector<std::future<std::size_t>> results;
  for (const asio::any_io_executor& worker : runtime.worker_executors()) {
    results.push_back(asio::co_spawn(worker, burst(), asio::use_future));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), 20u * 12 * 3000);
  // The last round of answers put at least 12 connections back; the pool
  // keeps at most 32 of them.
  EXPECT_GE(client.idle_connections(target.host_header), 12u);
  EXPECT_LE(client.idle_connections(target.host_header), 32u);
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy

// The fallback page in a real browser: headless Chromium loads /fallback and
// a proxied path with the upstream down, and the page arrives styled, with
// its stylesheet and its font fetched from the proxy.
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/codesys_visu_proxy.hpp"
#include "codesys_visu_proxy/server/http_server.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "runtime/cancel_token.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using ::testing::Contains;
using namespace testing;

std::string source_dir() {
  const char* dir = std::getenv("KARVEL_SOURCE_DIR");
  return dir != nullptr ? dir : KARVEL_TEST_SOURCE_DIR;
}

TEST(ProxyInBrowser, FallbackPageIsStyledAndLoadsItsFont) {
  if (run_command("command -v chromium >/dev/null").status != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh --test installs it)";
  }
  testing::IoThreads io;
  unsigned short upstream_port;
  {
    auto unused = testing::loopback_listener(io.executor());
    upstream_port = unused.local_endpoint().port();
  }  // closed again: nothing listens there
  auto acceptor = testing::loopback_listener(io.executor());
  std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  std::mutex mutex;
  std::vector<std::string> requested;
  Handler router = build_proxy_router(format_proxy_target("127.0.0.1", upstream_port), io.executor());
  Handler recording = [&mutex, &requested, router](Request& request) -> Task<Response> {
    {
      std::lock_guard lock(mutex);
      requested.push_back(request.target);
    }
    co_return co_await router(request);
  };
  HttpServer server(std::move(acceptor), recording);
  karvel::platform::CancelToken token;
  std::promise<void> ended;
  auto serving = server.serve([token]() -> Task<void> { co_await token.cancelled(); });
  asio::co_spawn(io.executor(), std::move(serving), [&ended](std::exception_ptr) { ended.set_value(); });

  char dir_template[] = "/tmp/karvel-browser-XXXXXX";
  std::string dir = ::mkdtemp(dir_template);
  const std::string pixels = source_dir() + "/bridge/src/codesys_visu_proxy/fallback/tools/png_pixels.py";
  for (const char* path : {"/fallback", "/webvisu.htm"}) {
    SCOPED_TRACE(path);
    {
      std::lock_guard lock(mutex);
      requested.clear();
    }
    std::string profile = dir + "/profile" + std::string(path).substr(1);
    std::string shot = dir + "/shot.png";
    auto browser = run_command(
        "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-background-networking --no-first-run "
        "--disable-component-update --disable-sync --user-data-dir=" + profile +
        " --window-size=800,600 --screenshot=" + shot + " '" + base + path + "' 2>/dev/null");
    ASSERT_EQ(browser.status, 0);
    // The page background of the stylesheet, and the white card that starts
    // 3rem (48 px) below the top and spans 16 % to 80 % of the width.
    auto colours = run_command("python3 " + pixels + " " + shot + " 5,5 200,56 700,56");
    EXPECT_EQ(colours.out, "240 242 247\n255 255 255\n240 242 247\n");
    std::lock_guard lock(mutex);
    EXPECT_THAT(requested, Contains("/fallback/assets/styles/style.css"));
    EXPECT_THAT(requested, Contains(HasSubstr("/fallback/assets/fonts/Cabin-VariableFont_wdth")));
  }
  run_command("rm -rf " + dir);
  token.cancel();
  ended.get_future().wait();
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy

// What the real-Chromium page suites share: launching the browser, opening a page in a fresh
// context, and a small HTTP server whose answers the tests control.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cdp/page.hpp"
#include "chromium.hpp"

namespace tamberlind::cdp::test_support {

using BrowserPtr = std::shared_ptr<CdpBrowser>;
using runtime::block_on;
using tamberlind::testing::chromium_path;

inline constexpr Duration kWait = std::chrono::seconds(10);
// The limit of a call that must fail: long enough on a loaded machine that it fails for the
// element's own reason rather than a slow answer from the browser.
inline constexpr Duration kFail = std::chrono::seconds(2);

inline BrowserPtr launch_or_die(std::vector<std::string> args = {}) {
  LaunchOptions options;
  options.args = std::move(args);
  options.executable = chromium_path();
  options.no_sandbox = true;  // the tests run as root
  auto browser = block_on(CdpBrowser::launch(std::move(options)));
  if (!browser) throw std::runtime_error("launch: " + browser.error().to_string());
  return std::move(*browser);
}

// Polls `done` until it holds or the suite's patience runs out.
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Disposes a browser context when it goes out of scope, so a test that stops at a failed
// assertion leaves nothing behind in a shared browser. `dispose` does it early, with the result.
class ContextGuard {
 public:
  ContextGuard(BrowserPtr browser, std::string id)
      : browser_(std::move(browser)), id_(std::move(id)) {}
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  ~ContextGuard() {
    if (!id_.empty()) (void)block_on(browser_->dispose_context(id_));
  }
  Result<runtime::Unit> dispose() {
    return block_on(browser_->dispose_context(std::exchange(id_, "")));
  }

 private:
  BrowserPtr browser_;
  std::string id_;
};

// A page in a fresh context of `browser`, with its prepared session.
inline std::unique_ptr<CdpPage> open_page(const BrowserPtr& browser) {
  auto context = block_on(browser->create_context(std::nullopt));
  if (!context) throw std::runtime_error("context: " + context.error().to_string());
  auto target = block_on(browser->create_page(*context, kWait));
  if (!target) throw std::runtime_error("page: " + target.error().to_string());
  auto session = block_on(browser->wait_for_session(*target, kWait));
  if (!session) throw std::runtime_error("session: " + session.error().to_string());
  return std::make_unique<CdpPage>(browser, *context, *target, *session);
}

// An HTTP server on 127.0.0.1 whose answers a test controls by path:
//   /page           a small complete document
//   /stalled-image  a document whose image (/stall) never arrives: DOMContentLoaded, but no load
//   /partial        a document whose body never ends: committed, but never parsed to the end
//   /busy           a document that, once loaded, starts a request (/stall) that never ends
//   /stall          never answered
//   /gate           a small document, held back while the gate is shut (see `shut_gate`)
//   /download       a file the browser saves ("payload" and the query), named report.txt
//   anything `put`  the document stored for that path
// A query string is passed through to the image, so each test can wait for its own request.
class TestServer {
 public:
  TestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : handlers_) t.join();
  }

  std::string url(std::string_view path) const { return url_on("127.0.0.1", path); }
  // The same server under another host name: "localhost" is another site than "127.0.0.1", so
  // its documents load in iframes of another process.
  std::string url_on(std::string_view host, std::string_view path) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  // Serves `body` as an HTML document at `path` from now on.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    documents_.insert_or_assign(path, std::move(body));
  }

  // From now on /gate is answered only once `open_gate` is called, or the returned guard goes:
  // a test that stops early never leaves the gate shut for the next one.
  class GateGuard {
   public:
    explicit GateGuard(TestServer& server) : server_(server) {}
    GateGuard(const GateGuard&) = delete;
    GateGuard& operator=(const GateGuard&) = delete;
    ~GateGuard() { server_.open_gate(); }

   private:
    TestServer& server_;
  };
  [[nodiscard]] GateGuard shut_gate() {
    gate_open_ = false;
    return GateGuard(*this);
  }
  void open_gate() { gate_open_ = true; }

  // Whether `target` (path and query) was requested within `wait`.
  bool wait_for_request(const std::string& target, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return seen_cv_.wait_for(lock, wait, [&] { return seen_.contains(target); });
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      handlers_.emplace_back([this, fd] {
        handle(fd);
        ::close(fd);
      });
    }
  }

  // Waits until the browser drops the connection or the server stops.
  void hold(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char byte;
        if (::recv(fd, &byte, 1, 0) <= 0) return;
      }
    }
  }

  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void handle(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (stopping_) return;
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard lock(mutex_);
      seen_.insert(target);
    }
    seen_cv_.notify_all();
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q);

    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n";
    auto whole = [&](const std::string& body) {
      send_all(fd, head + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
    };
    std::optional<std::string> stored;
    {
      std::lock_guard lock(mutex_);
      if (auto it = documents_.find(path); it != documents_.end()) stored = it->second;
    }
    if (stored) {
      whole(*stored);
    } else if (path == "/download") {
      const std::string body = "payload" + query;
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"report.txt\"\r\n"
               "Connection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    } else if (path == "/page") {
      whole("<html><head><title>Hello</title></head><body><p>hi</p></body></html>");
    } else if (path == "/stalled-image") {
      whole("<html><body><p>text</p><img src=\"/stall" + query + "\"></body></html>");
    } else if (path == "/busy") {
      whole(
          "<html><body><script>onload = () => fetch('/stall' + location.search)</script>"
          "</body></html>");
    } else if (path == "/partial") {
      send_all(fd, head + "Content-Length: 100000\r\n\r\n<html><body><p>start of a long page");
      hold(fd);
    } else if (path == "/stall") {
      hold(fd);
    } else if (path == "/gate") {
      while (!gate_open_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      whole("<html><body><p id=x>through the gate</p></body></html>");
    } else {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> gate_open_{true};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;  // only the acceptor adds to it
  std::mutex mutex_;
  std::condition_variable seen_cv_;
  std::set<std::string> seen_;
  std::map<std::string, std::string> documents_;
};

// A suite on one browser and one test server, with a page in a fresh context for every test.
// Sites are isolated, so a frame of another site is a target with a session of its own (the
// headless shell keeps such frames in their parent's process unless told otherwise).
class PageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    browser_ = launch_or_die({"--site-per-process"});
  }
  static void TearDownTestSuite() {
    block_on(browser_->close());
    browser_.reset();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { page_ = open_page(browser_); }
  void TearDown() override {
    EXPECT_TRUE(block_on(browser_->dispose_context(page_->context_id())));
  }

  inline static BrowserPtr browser_;
  inline static TestServer* server_ = nullptr;
  std::unique_ptr<CdpPage> page_;
};

}  // namespace tamberlind::cdp::test_support

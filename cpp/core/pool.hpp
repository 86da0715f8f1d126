// The engine: a pool of browsers that leases pages out, each in a fresh browser context.
//
// Requests queue by priority and then in the order they were made. A maintenance task, woken by
// pumps (new requests, finished grants, released leases, shutdown) and, while browsers exist, by a
// timer at the next moment an idle or age rule falls due, reaps dead browsers, recycles old, idle,
// busy or large ones, and dispatches one waiting request at a time: it takes room for the request
// on the least busy healthy browser (or counts a launch, up to `max_browsers`) in the same step
// as it takes the request off the queue, so requests are given room strictly in queue order. A
// grant task then launches the browser if needed, creates a context and a page, and hands back a
// `PageLease`; releasing the lease (explicitly or by dropping it, on any thread) disposes the
// context and gives the slot back. Each ready browser keeps `spare_pages` pages made ahead of
// demand, which requests without a proxy take at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cdp/browser.hpp"
#include "cdp/page.hpp"
#include "cdp/storage.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/stats.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace tamberlind::core {

using runtime::Clock;
using runtime::Task;

struct Inner;

using Downloads = cdp::Downloads;

// One leased page. Move-only; dropping an unreleased lease releases it in the background.
class PageLease {
 public:
  PageLease(PageLease&&) noexcept;
  PageLease& operator=(PageLease&&) noexcept;
  PageLease(const PageLease&) = delete;
  PageLease& operator=(const PageLease&) = delete;
  ~PageLease();

  const std::string& context_id() const;
  const cdp::CdpPage& page() const;
  const std::shared_ptr<cdp::CdpBrowser>& browser() const;
  // The configuration of the engine the lease came from (its time limits).
  const EngineConfig& config() const;

  // Page operations with the engine's `action_timeout`.
  Task<Result<std::string>> title() const;
  Task<Result<std::string>> content() const;
  Task<Result<cdp::Json>> evaluate(std::string expression) const;
  // A per-call time limit: nothing means the engine's `action_timeout`.
  using Limit = std::optional<Duration>;

  // Element operations: each waits for its element up to `action_timeout` (the page driver's
  // element waits), or `timeout` when given, then acts.
  Task<Result<runtime::Unit>> click(cdp::Selector selector, Limit timeout = {}) const;
  Task<Result<runtime::Unit>> fill(cdp::Selector selector, std::string value,
                                   Limit timeout = {}) const;
  Task<Result<runtime::Unit>> wait_for_selector(cdp::Selector selector, Limit timeout = {},
                                                cdp::WaitMode mode = cdp::WaitMode::Visible) const;
  Task<Result<cdp::Json>> evaluate_on(cdp::Selector selector, std::string function,
                                      std::optional<cdp::Json> arg, Limit timeout = {}) const;
  Task<Result<cdp::Json>> evaluate_all(cdp::Selector selector, std::string function,
                                       std::optional<cdp::Json> arg, Limit timeout = {}) const;
  Task<Result<std::optional<cdp::Json>>> bounding_box(cdp::Selector selector,
                                                      Limit timeout = {}) const;
  Task<Result<std::optional<std::string>>> text_content(cdp::Selector selector,
                                                        Limit timeout = {}) const;
  Task<Result<std::string>> element_screenshot(cdp::Selector selector, Limit timeout = {}) const;

  // The page driver's actions and reads (lease_actions.cpp), with the same time limits.
  Task<Result<runtime::Unit>> click(cdp::Selector selector, cdp::ClickOptions options,
                                    Limit timeout) const;
  Task<Result<runtime::Unit>> hover(cdp::Selector selector, cdp::ClickOptions options,
                                    Limit timeout) const;
  Task<Result<runtime::Unit>> tap(cdp::Selector selector, cdp::ClickOptions options,
                                  Limit timeout) const;
  Task<Result<runtime::Unit>> set_checked(cdp::Selector selector, bool checked,
                                          cdp::ClickOptions options, Limit timeout) const;
  Task<Result<cdp::Json>> select_option(cdp::Selector selector, cdp::Json criteria,
                                        Limit timeout) const;
  Task<Result<runtime::Unit>> set_input_files(cdp::Selector selector,
                                              std::vector<std::string> paths, Limit timeout) const;
  Task<Result<runtime::Unit>> set_input_payloads(cdp::Selector selector,
                                                 std::vector<cdp::FilePayload> files,
                                                 Limit timeout) const;
  Task<Result<runtime::Unit>> focus(cdp::Selector selector, bool blur, Limit timeout) const;
  Task<Result<runtime::Unit>> dispatch_event(cdp::Selector selector, std::string type,
                                             cdp::Json init, Limit timeout) const;
  Task<Result<runtime::Unit>> scroll_into_view(cdp::Selector selector, Limit timeout) const;
  Task<Result<runtime::Unit>> drag(cdp::Selector source, cdp::Selector target,
                                   cdp::ClickOptions source_options,
                                   std::optional<cdp::Point> target_position, Limit timeout) const;
  Task<Result<runtime::Unit>> press_on(cdp::Selector selector, std::string combination,
                                       Duration delay, Limit timeout) const;
  Task<Result<runtime::Unit>> type_on(cdp::Selector selector, std::string text, Duration delay,
                                      Limit timeout) const;
  Task<Result<cdp::Json>> read_element(cdp::Selector selector, cdp::Json what, Limit timeout) const;
  Task<Result<bool>> element_state(cdp::Selector selector, std::string state, Limit timeout) const;
  Task<Result<std::size_t>> count(cdp::Selector selector, Limit timeout) const;
  Task<Result<cdp::Json>> all_texts(cdp::Selector selector, bool inner, Limit timeout) const;

  // The page's keyboard and mouse, with the same time limits.
  Task<Result<runtime::Unit>> key_down(std::string key, Limit timeout) const;
  Task<Result<runtime::Unit>> key_up(std::string key, Limit timeout) const;
  Task<Result<runtime::Unit>> key_press(std::string combination, Duration delay,
                                        Limit timeout) const;
  Task<Result<runtime::Unit>> type_text(std::string text, Duration delay, Limit timeout) const;
  Task<Result<runtime::Unit>> insert_text(std::string text, Limit timeout) const;
  Task<Result<runtime::Unit>> mouse_move(cdp::Point to, int steps, Limit timeout) const;
  Task<Result<runtime::Unit>> mouse_down(cdp::MouseButton button, int click_count,
                                         Limit timeout) const;
  Task<Result<runtime::Unit>> mouse_up(cdp::MouseButton button, int click_count,
                                       Limit timeout) const;
  Task<Result<runtime::Unit>> mouse_click(cdp::Point at, cdp::ClickOptions options,
                                          Limit timeout) const;
  Task<Result<runtime::Unit>> mouse_wheel(double delta_x, double delta_y, Limit timeout) const;
  // What the page logged (the last 1000 of each kind, oldest first), and a stream of what it
  // logs from now on. None of these waits.
  std::vector<cdp::ConsoleMessage> console_messages() const;
  std::vector<cdp::PageError> page_errors() const;
  runtime::Receiver<cdp::LogEntry> subscribe_logs() const;
  // A lease on a tab this page opened (a popup: `target_id`, attached as `session_id`) in the
  // same context. Releasing it closes that tab; the context stays with this lease.
  PageLease adopt_popup(std::string target_id, std::string session_id) const;
  // A new tab in the lease's context, leased on its own: releasing it closes only that tab and
  // the context stays with this lease. With `counted`, the tab takes a place in its browser
  // against `max_pages_per_browser` until it is released, waiting up to `timeout` (by default
  // `acquire_timeout`) for one to free up: a context never spreads over browsers, so only its
  // own browser's places will do.
  Task<Result<PageLease>> open_page(bool counted, std::optional<Duration> timeout) const;
  // The raw events named in `methods` of the page, its popups and frames, from now on.
  runtime::Receiver<cdp::CdpEvent> subscribe_events(std::vector<std::string> methods) const;
  // The page's finished downloads; usable after the lease's lock is let go.
  std::shared_ptr<Downloads> downloads() const;

  // Every cookie of the lease's context, and the localStorage of the page's current origin.
  Task<Result<cdp::StorageState>> storage_state() const;
  // Changes the viewport's size only: the browser's own device scale factor comes back, and the
  // change is not replayed on later sessions of the context.
  Task<Result<runtime::Unit>> set_viewport_size(std::uint32_t width, std::uint32_t height) const;

  // Ends the lease and returns: the page's downloads are removed by then, while its context is
  // disposed of and its slot given back in the background (a shutdown waits for that).
  // Idempotent.
  Task<> release();
  // As `release`, returning once the context is disposed of and the slot given back: for the
  // pool's own refusals, which the requester must hear only after that.
  Task<> release_and_wait();

 private:
  friend struct Inner;
  // What releasing this lease runs (its arguments are copies, so it outlives the lease).
  Task<> release_task() const;
  struct Impl;
  // `timeout`, or the engine's `action_timeout`.
  Duration limit(Limit timeout) const;
  explicit PageLease(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A queued lease request.
struct Waiter {
  Waiter() = default;
  std::optional<cdp::Proxy> proxy;
  Clock::time_point enqueued_at;
  std::optional<runtime::OneshotSender<Result<PageLease>>> reply;
  std::uint8_t priority = 0;
};

// Removes and returns the request to serve next: highest priority, then earliest enqueued, then
// nearest the front. Works on any queue of records with `priority` and `enqueued_at`.
template <class W>
std::optional<W> pick_waiter(std::deque<W>& waiters) {
  if (waiters.empty()) return std::nullopt;
  auto best = waiters.begin();
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->priority > best->priority ||
        (it->priority == best->priority && it->enqueued_at < best->enqueued_at)) {
      best = it;
    }
  }
  std::optional<W> picked(std::move(*best));
  waiters.erase(best);
  return picked;
}

// What a grant looks at to choose a browser.
struct SlotLoad {
  std::size_t active = 0;
  bool available = true;  // not dead, not draining, connection alive
  bool spare = false;     // holds a spare page
};

// The least busy available slot with room (first on a tie), or nothing. With `prefer_spare`,
// slots holding a spare page come first.
std::optional<std::size_t> choose_slot(const std::vector<SlotLoad>& slots,
                                       std::size_t max_pages_per_browser, bool prefer_spare);

class Engine {
 public:
  // Creates the engine and starts its maintenance task; launches nothing.
  static Engine create(EngineConfig config, std::shared_ptr<cdp::BrowserSource> source);
  // `create`, then launches `min_browsers` browsers one after another. If one fails, the
  // browsers already launched are closed and the error is returned.
  static Task<Result<Engine>> build(EngineConfig config,
                                    std::shared_ptr<cdp::BrowserSource> source);
  // The same with local Chromium.
  static Task<Result<Engine>> build(EngineConfig config);

  const EngineConfig& config() const;

  // Queues a request for a fresh context and page, and waits for it (`acquire_timeout`). The
  // request is queued by this call, before the returned task first runs, so requests made one
  // after another are served in that order even when their tasks start in another; a task
  // dropped unawaited leaves a request whose lease is released as soon as it is made. With a
  // full queue and `wait_when_full`, the task waits for room instead. `timeout` replaces
  // `acquire_timeout` for this request.
  Task<Result<PageLease>> acquire_inner(std::optional<cdp::Proxy> proxy, std::uint8_t priority,
                                        std::optional<Duration> timeout = std::nullopt) const;

  // `acquire_inner`, then sets the new context up as `options` ask. A step that fails releases
  // the lease and fails the request with that step's error. The request is queued by this call,
  // as by `acquire_inner`.
  Task<Result<PageLease>> acquire_job(JobOptions options) const;

  // Wakes the maintenance task.
  void pump() const;

  // Refuses new requests, fails waiting ones, waits up to `grace` for leases to end, then
  // closes every browser. Launches and closes under way are waited for whatever the grace, so
  // that no browser of the engine runs once this returns. Never fails.
  Task<> shutdown(Duration grace) const;

  bool is_closed() const;

  // A view of the pool, for tests and diagnostics.
  struct SlotView {
    std::string browser_id;
    std::uint32_t pid = 0;
    std::size_t active = 0;
    std::uint64_t jobs = 0;
    bool draining = false;
    bool dead = false;
    std::vector<std::string> spare_contexts;  // the contexts of its spare pages
  };
  std::vector<SlotView> slots() const;
  std::size_t waiting() const;

  // The pool now and its totals so far, read in one step under the pool's lock (the tree sizes
  // are those of the last measurement). Never waits for the browsers.
  PoolStats stats() const;

 private:
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace tamberlind::core

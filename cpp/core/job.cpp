// Job setup: a granted lease's context is given the blocking, extra headers, permissions, stored
// state and emulation its request asked for before the requester sees it.
#include "core/pool.hpp"

namespace tamberlind::core {
namespace {

using namespace std::chrono_literals;
constexpr Duration kSetupLimit = 5s;

Task<Result<runtime::Unit>> grant_permissions(const PageLease& lease,
                                              const std::vector<std::string>& names) {
  auto types = cdp::permission_types(names);
  if (!types) co_return std::unexpected(Error(std::move(types).error()));
  if (types->empty()) co_return runtime::Unit{};
  cdp::Json params{{"permissions", std::move(*types)}, {"browserContextId", lease.context_id()}};
  auto granted = co_await lease.browser()->call("Browser.grantPermissions", std::move(params),
                                                std::nullopt, kSetupLimit);
  if (!granted) co_return std::unexpected(Error(std::move(granted).error()));
  co_return runtime::Unit{};
}

Task<Result<runtime::Unit>> block(const PageLease& lease, const JobOptions& options) {
  std::vector<cdp::ResourceType> types = options.blocked_types;
  if (types.empty() && options.blocked_urls.empty()) co_return runtime::Unit{};
  const bool by_type = !types.empty();
  // Recorded for the context's later sessions as well as applied to this page.
  auto fetch = lease.browser()->block(lease.context_id(), std::move(types), options.blocked_urls);
  if (by_type && fetch) {
    auto enabled = co_await lease.page().call("Fetch.enable", std::move(*fetch), kSetupLimit);
    if (!enabled) co_return std::unexpected(Error(std::move(enabled).error()));
  }
  if (!options.blocked_urls.empty()) {
    auto network = co_await lease.page().call("Network.enable", cdp::Json::object(), kSetupLimit);
    if (!network) co_return std::unexpected(Error(std::move(network).error()));
    cdp::Json params{{"urls", options.blocked_urls}};
    auto blocked =
        co_await lease.page().call("Network.setBlockedURLs", std::move(params), kSetupLimit);
    if (!blocked) co_return std::unexpected(Error(std::move(blocked).error()));
  }
  co_return runtime::Unit{};
}

Task<Result<runtime::Unit>> send_headers(const PageLease& lease, const JobOptions& options) {
  if (options.extra_http_headers.empty()) co_return runtime::Unit{};
  // Recorded for the context's later sessions (popups, out-of-process frames) as well.
  lease.browser()->set_extra_headers(lease.context_id(), options.extra_http_headers);
  auto network = co_await lease.page().call("Network.enable", cdp::Json::object(), kSetupLimit);
  if (!network) co_return std::unexpected(Error(std::move(network).error()));
  cdp::Json params{{"headers", cdp::headers_object(options.extra_http_headers)}};
  auto set =
      co_await lease.page().call("Network.setExtraHTTPHeaders", std::move(params), kSetupLimit);
  if (!set) co_return std::unexpected(Error(std::move(set).error()));
  co_return runtime::Unit{};
}

Task<Result<runtime::Unit>> restore(const PageLease& lease, const cdp::StorageState& state) {
  if (!state.cookies.empty()) {
    cdp::Json cookies = cdp::Json::array();
    for (const cdp::Cookie& c : state.cookies) cookies.push_back(c.to_cdp());
    cdp::Json params{{"cookies", std::move(cookies)}, {"browserContextId", lease.context_id()}};
    auto set = co_await lease.browser()->call("Storage.setCookies", std::move(params), std::nullopt,
                                              kSetupLimit);
    if (!set) co_return std::unexpected(Error(std::move(set).error()));
  }
  if (auto script = state.restore_script()) {
    // Recorded for the context's later pages (popups) as well as sent to this one.
    lease.browser()->add_script(lease.context_id(), *script);
    cdp::Json params{{"source", std::move(*script)}};
    auto added = co_await lease.page().call("Page.addScriptToEvaluateOnNewDocument",
                                            std::move(params), kSetupLimit);
    if (!added) co_return std::unexpected(Error(std::move(added).error()));
  }
  co_return runtime::Unit{};
}

Task<Result<runtime::Unit>> emulate(const PageLease& lease, cdp::Emulation emulation) {
  // The language travels in the user-agent override too, which needs a user agent to carry it:
  // the browser's own, when the request named none.
  if (emulation.locale && !emulation.user_agent) {
    auto version = co_await lease.browser()->call("Browser.getVersion", cdp::Json::object(),
                                                  std::nullopt, kSetupLimit);
    if (!version) co_return std::unexpected(Error(std::move(version).error()));
    if (auto it = version->find("userAgent"); it != version->end() && it->is_string()) {
      emulation.user_agent = it->get<std::string>();
    }
  }
  // Recorded first, so that a popup or frame that attaches meanwhile is prepared the same way.
  lease.browser()->set_emulation(lease.context_id(), emulation);
  auto answers = co_await lease.page().pipeline(emulation.calls(true), kSetupLimit);
  for (auto& answer : answers) {
    if (!answer) co_return std::unexpected(Error(std::move(answer).error()));
  }
  co_return runtime::Unit{};
}

Task<Result<runtime::Unit>> set_up(const PageLease& lease, const JobOptions& options) {
  auto blocked = co_await block(lease, options);
  if (!blocked) co_return std::move(blocked);
  auto headers = co_await send_headers(lease, options);
  if (!headers) co_return std::move(headers);
  auto permitted = co_await grant_permissions(lease, options.permissions);
  if (!permitted) co_return std::move(permitted);
  if (options.storage_state) {
    auto restored = co_await restore(lease, *options.storage_state);
    if (!restored) co_return std::move(restored);
  }
  if (!options.emulation.is_empty()) {
    auto emulated = co_await emulate(lease, options.emulation);
    if (!emulated) co_return std::move(emulated);
  }
  co_return runtime::Unit{};
}

Task<Result<PageLease>> set_up_when_granted(Task<Result<PageLease>> granted, JobOptions options) {
  auto lease = co_await std::move(granted);
  if (!lease) co_return std::move(lease);
  auto ready = co_await set_up(*lease, options);
  if (!ready) {
    // The context is disposed before the requester hears of the failure.
    co_await lease->release_and_wait();
    co_return std::unexpected(std::move(ready).error());
  }
  co_return std::move(lease);
}

}  // namespace

Task<Result<PageLease>> Engine::acquire_job(JobOptions options) const {
  // Called now, so that the request is queued now (see `acquire_inner`).
  auto granted = acquire_inner(std::move(options.proxy), options.priority, options.acquire_timeout);
  return set_up_when_granted(std::move(granted), std::move(options));
}

}  // namespace tamberlind::core

// Intercepted requests: a paused network request of a page, handed to the caller to fulfil,
// continue or abort. A request is never left hanging: one dropped without an answer continues
// by itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdp/connection.hpp"
#include "runtime/channel.hpp"

namespace tamberlind::cdp {

using runtime::Task;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The obligation to answer one paused request; answers it with Fetch.continueRequest when
// dropped unanswered.
class Reply {
 public:
  Reply(Connection connection, std::string session, std::string request_id);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Marks the reply answered (so no automatic answer follows, even when this fails), then sends
  // `method` for the request on its session. When the browser refuses the answer, the request
  // is failed instead (a refused answer would leave it paused for good) and the refusal is
  // returned.
  Task<Result<runtime::Unit>> send(std::string method, Json params);
  // A command about the request that does not answer it (the request stays owed an answer).
  Task<Result<Json>> call(std::string method, Json params, Duration timeout);

  const std::string& session() const { return session_; }
  const std::string& request_id() const { return request_id_; }

 private:
  std::optional<Connection> connection_;  // empty once moved from
  std::string session_;
  std::string request_id_;
  bool answered_ = false;
};

struct Fulfill {
  Fulfill() = default;
  std::optional<std::uint16_t> status;  // 200 when absent
  Headers headers;
  std::string body;  // bytes
};

struct Overrides {
  Overrides() = default;
  std::optional<std::string> url;
  std::optional<std::string> method;
  std::optional<Headers> headers;        // replaces every header when given
  std::optional<std::string> post_data;  // bytes
};

// A response as the browser received it for a request sent on by `InterceptedRequest::fetch`.
struct FetchedResponse {
  FetchedResponse() = default;
  std::uint16_t status = 0;
  std::string status_text;
  Headers headers;   // as received, in order (a repeated header appears once per line)
  std::string body;  // bytes, without the transfer's content encoding
};

// Requests sent on with `interceptResponse` pause again once their response headers arrive
// (Fetch.requestPaused with `responseStatusCode` or `responseErrorReason`). Such a pause goes to
// the caller waiting for that request, not to the context's route stream. Shared by a browser's
// event loop and the requests it hands out.
class ResponsePauses {
 public:
  // Where the response-stage pause of `request_id` on `session` will arrive. A receiver dropped
  // before then leaves the pause to whoever delivers it.
  runtime::OneshotReceiver<Json> expect(const std::string& session, const std::string& request_id);
  // Hands a response-stage pause's params to its waiter; false when nobody waits for it.
  bool deliver(const std::string& session, const Json& params);

 private:
  std::mutex mutex_;  // held only to add or take one entry
  std::map<std::pair<std::string, std::string>, runtime::OneshotSender<Json>> waiting_;
};

class InterceptedRequest {
 public:
  // From Fetch.requestPaused params; nothing without `request.url` or `requestId`. Without
  // `pauses` the request cannot be fetched.
  static std::optional<InterceptedRequest> from_paused(
      const Json& params, Connection connection, std::string session,
      std::shared_ptr<ResponsePauses> pauses = nullptr);

  // A header that `header_fault` refuses fails the answer before anything is sent: the request
  // stays unanswered.
  Task<Result<runtime::Unit>> fulfill(Fulfill f);
  Task<Result<runtime::Unit>> continue_with(Overrides o);
  // An unknown code fails, and the request, still unanswered, continues when dropped.
  Task<Result<runtime::Unit>> abort(std::string code);
  // Lets the browser perform the request (changed by `o`, otherwise with the cookies and headers
  // the page would send) and waits up to `timeout` for the response and its body. The response
  // stays paused: `fulfill` answers with any response (an edited copy, say), `continue_with`
  // without overrides lets the received one through, `abort` fails it; dropped, it goes through.
  // Once per request; a request whose response failed (a network error) fails with that error.
  Task<Result<FetchedResponse>> fetch(Overrides o, Duration timeout);

  std::string url;
  std::string method;         // "GET" when the browser gave none
  Headers headers;            // sorted by name
  std::string resource_type;  // lower-case; "other" when the browser gave none
  std::optional<std::string> post_data;

 private:
  InterceptedRequest(Reply reply) : reply_(std::move(reply)) {}
  Reply reply_;
  std::shared_ptr<ResponsePauses> pauses_;
  bool fetched_ = false;  // sent on already: only the response can be answered now
};

// The browser's errorReason for an abort code ("failed" gives "Failed"); unknown codes fail with
// "unknown abort error code `{code}`".
Result<std::string> error_reason(const std::string& code);
// Why the browser would refuse a header, or nothing when it takes it: a name must be an HTTP
// token (RFC 9110), a value must hold no CR, LF or NUL. The text names the header.
std::optional<std::string> header_fault(std::string_view name, std::string_view value);
// The reason phrase sent with a made-up response: the standard one of `status`, else the name of
// its class ("Client Error" for 460). The browser refuses a response without one.
std::string_view reason_phrase(std::uint16_t status);
// Headers as the browser takes them: [{name, value}], in order.
Json header_list(const Headers& headers);
// Standard Base64 with padding.
std::string encode_base64(std::string_view bytes);

}  // namespace tamberlind::cdp

// Paused requests and their answers.
#include "cdp/intercept.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "cdp/base64.hpp"
#include "cdp/json_fields.hpp"
#include "runtime/time.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
// Bounds one protocol call about a paused request. It is separate from the timeout a caller gives
// fetch, which covers the wait for the server's response.
constexpr Duration kAnswerLimit = 10s;

// The length is part of the type: a new entry needs a larger number. Too large a number would add
// empty pairs, and then an empty code would match one of them in error_reason.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kAbortReasons{{
    {"failed", "Failed"},
    {"aborted", "Aborted"},
    {"timedout", "TimedOut"},
    {"accessdenied", "AccessDenied"},
    {"connectionclosed", "ConnectionClosed"},
    {"connectionreset", "ConnectionReset"},
    {"connectionrefused", "ConnectionRefused"},
    {"connectionaborted", "ConnectionAborted"},
    {"connectionfailed", "ConnectionFailed"},
    {"namenotresolved", "NameNotResolved"},
    {"internetdisconnected", "InternetDisconnected"},
    {"addressunreachable", "AddressUnreachable"},
    {"blockedbyclient", "BlockedByClient"},
    {"blockedbyresponse", "BlockedByResponse"},
}};

// Statuses with a registered reason phrase (the IANA HTTP status code registry).
constexpr std::pair<std::uint16_t, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// tchar of RFC 9110, section 5.6.2.
bool is_token_char(unsigned char c) {
  // Ranges are spelled out instead of using isalnum, so the locale has no influence and bytes from
  // 0x80 up are refused.
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header name for a message: JSON-quoted, so control characters show as escapes.
std::string quoted(std::string_view name) {
  // The replace handler matters because the name may be any bytes: with the default handler, dump
  // throws on invalid UTF-8.
  return Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Stops at the first faulty header; an empty list passes. Callers run it before sending anything,
// so a refused list leaves the request paused and still open to another answer.
Result<runtime::Unit> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (auto fault = header_fault(name, value)) {
      return std::unexpected(Error::other(std::move(*fault)));
    }
  }
  return runtime::Unit{};
}

// Takes its arguments by value because it runs after the Reply that started it is destroyed. The
// result is dropped, as no caller is left to receive it.
Task<> continue_unanswered(Connection connection, std::string session, std::string request_id) {
  Json params{{"requestId", std::move(request_id)}};
  (void)co_await connection.call("Fetch.continueRequest", std::move(params), std::move(session),
                                 kAnswerLimit);
}

}  // namespace

Reply::Reply(Connection connection, std::string session, std::string request_id)
    : connection_(std::move(connection)),
      session_(std::move(session)),
      request_id_(std::move(request_id)) {}

// Hands over the duty to answer, along with the answered flag.
Reply::Reply(Reply&& other) noexcept
    : connection_(std::move(other.connection_)),
      session_(std::move(other.session_)),
      request_id_(std::move(other.request_id_)),
      answered_(other.answered_) {
  // Disarms the source: with a connection left in it, its destructor would send a second answer,
  // using strings that were moved away.
  other.connection_.reset();
}

// A request dropped without an answer is continued unchanged, so that the page does not hang on
// it. A moved-from or answered Reply does nothing here.
Reply::~Reply() {
  if (!connection_ || answered_) return;
  // Any thread may drop a request; the answer goes out from the runtime.
  runtime::spawn(
      "continue unanswered request",
      continue_unanswered(std::move(*connection_), std::move(session_), std::move(request_id_)));
}

// Sends the final answer for the request, unlike call, which leaves it open.
Task<Result<runtime::Unit>> Reply::send(std::string method, Json params) {
  // Set before the first suspension, so that the destructor adds no second answer even if this
  // task is dropped while waiting or the call fails.
  answered_ = true;
  params["requestId"] = request_id_;
  // Worked out now because method is moved from in the next statement. It keeps a refused
  // failRequest from being followed by another one.
  const bool failing = method == "Fetch.failRequest";
  auto sent =
      co_await connection_->call(std::move(method), std::move(params), session_, kAnswerLimit);
  if (sent) co_return runtime::Unit{};
  // Cdp is the kind for a command the browser refused. Other kinds, such as a timeout, get no
  // follow-up.
  if (sent.error().kind() == ErrorKind::Cdp && !failing) {
    // The browser keeps a request whose answer it refused paused: fail it so that the page
    // sees an error rather than waiting for ever. Refused too, the request is gone already.
    Json fail{{"requestId", request_id_}, {"errorReason", "Failed"}};
    (void)co_await connection_->call("Fetch.failRequest", std::move(fail), session_, kAnswerLimit);
  }
  // The caller gets the first refusal, even when the fallback above went through.
  co_return std::unexpected(std::move(sent).error());
}

// Sends a command about the request without marking it answered, so the destructor still continues
// it if nobody answers later. fetch depends on this.
Task<Result<Json>> Reply::call(std::string method, Json params, Duration timeout) {
  params["requestId"] = request_id_;
  co_return co_await connection_->call(std::move(method), std::move(params), session_, timeout);
}

// Registers a waiter under the session and request id together, and returns the end on which the
// response pause will arrive.
runtime::OneshotReceiver<Json> ResponsePauses::expect(const std::string& session,
                                                      const std::string& request_id) {
  auto [sender, receiver] = runtime::oneshot<Json>();
  std::lock_guard lock(mutex_);
  // Waiters that gave up before their pause came would otherwise stay for the browser's life.
  std::erase_if(waiting_, [](const auto& entry) { return entry.second.is_closed(); });
  // A second waiter for the same pair replaces the first, whose sender is destroyed without a
  // value.
  waiting_.insert_or_assign(std::pair(session, request_id), std::move(sender));
  // The explicit move is needed: a structured binding is not moved implicitly on return.
  return std::move(receiver);
}

// Hands a pause to the waiter registered by expect. False when no waiter is registered for the
// pair, so the caller can tell that the event was not consumed here.
bool ResponsePauses::deliver(const std::string& session, const Json& params) {
  // Carries the sender out of the locked block, so that waking the receiver does not happen under
  // the mutex.
  std::optional<runtime::OneshotSender<Json>> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(std::pair(session, text_of(params, "requestId")));
    if (it == waiting_.end()) return false;
    sender.emplace(std::move(it->second));
    // Removed under the same lock as the lookup, so two deliveries cannot both take one waiter.
    waiting_.erase(it);
  }
  return std::move(*sender).send(params);
}

std::optional<InterceptedRequest> InterceptedRequest::from_paused(
    const Json& params, Connection connection, std::string session,
    std::shared_ptr<ResponsePauses> pauses) {
  // The required fields (request id, request object, URL) are checked before the Reply is built. A
  // Reply that dies unanswered continues its request, so an event rejected here sends nothing.
  if (!params.is_object()) return std::nullopt;
  auto id = params.find("requestId");
  auto request = params.find("request");
  if (id == params.end() || !id->is_string() || request == params.end() || !request->is_object()) {
    return std::nullopt;
  }
  auto url = request->find("url");
  if (url == request->end() || !url->is_string()) return std::nullopt;

  InterceptedRequest r(Reply(std::move(connection), std::move(session), id->get<std::string>()));
  r.pauses_ = std::move(pauses);
  r.url = url->get<std::string>();
  auto method = request->find("method");
  // Missing optional fields get defaults from here on: method "GET", resource type "other".
  r.method = method != request->end() && method->is_string() ? method->get<std::string>() : "GET";
  if (auto headers = request->find("headers"); headers != request->end() && headers->is_object()) {
    // A JSON object keeps its members sorted by name already.
    for (const auto& [name, value] : headers->items()) {
      // A header whose value is not a string keeps its name, with an empty value.
      r.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : std::string());
    }
  }
  auto type = params.find("resourceType");
  r.resource_type = type != params.end() && type->is_string() ? type->get<std::string>() : "other";
  // Lower-cases the browser's spelling, so "XHR" becomes "xhr". The unsigned char parameter is
  // required, since tolower is undefined for negative values other than EOF.
  std::transform(r.resource_type.begin(), r.resource_type.end(), r.resource_type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto post = request->find("postData"); post != request->end() && post->is_string()) {
    r.post_data = post->get<std::string>();
  }
  return r;
}

// Answers without contacting the server. Given status 404 and body "hi", it sends the phrase "Not
// Found" and the body "aGk="; with no status it sends 200.
Task<Result<runtime::Unit>> InterceptedRequest::fulfill(Fulfill f) {
  if (auto checked = check_headers(f.headers); !checked) co_return std::move(checked);
  const std::uint16_t status = f.status.value_or(200);
  Json params{{"responseCode", status},
              {"responsePhrase", reason_phrase(status)},
              {"responseHeaders", header_list(f.headers)},
              {"body", encode_base64(f.body)}};
  co_return co_await reply_.send("Fetch.fulfillRequest", std::move(params));
}

namespace {

// Writes just the fields that are set, and an absent field leaves that part of the request as it
// was. An empty header list that is set still counts, and is sent as an empty array.
Json continue_params(const Overrides& o) {
  Json params = Json::object();
  if (o.url) params["url"] = *o.url;
  if (o.method) params["method"] = *o.method;
  if (o.headers) params["headers"] = header_list(*o.headers);
  if (o.post_data) params["postData"] = encode_base64(*o.post_data);
  return params;
}

// Tests whether a field is set, not whether it differs: a URL equal to the request's own counts as
// an override.
bool overrides_anything(const Overrides& o) {
  return o.url || o.method || o.headers || o.post_data;
}

// The reverse of header_list: order and repeated names are kept, and anything but an array gives
// no headers.
Headers headers_of(const Json& list) {
  Headers out;
  if (!list.is_array()) return out;
  for (const Json& h : list) out.emplace_back(text_of(h, "name"), text_of(h, "value"));
  return out;
}

}  // namespace

// After a fetch this lets the paused response through to the page as it came; before one it sends
// the request on with the overrides.
Task<Result<runtime::Unit>> InterceptedRequest::continue_with(Overrides o) {
  if (fetched_ && overrides_anything(o)) {
    // The request went out already; what is left to change is the response.
    co_return std::unexpected(Error::other(
        "a fetched request can only continue unchanged; fulfill it to change the response"));
  }
  if (o.headers) {
    if (auto checked = check_headers(*o.headers); !checked) co_return std::move(checked);
  }
  co_return co_await reply_.send("Fetch.continueRequest", continue_params(o));
}

// Sends the request on, has the browser pause it again at its response, and reads that response.
// The request stays paused afterwards and still needs fulfill, continue_with or abort; dropping it
// continues it.
Task<Result<FetchedResponse>> InterceptedRequest::fetch(Overrides o, Duration timeout) {
  if (fetched_) co_return std::unexpected(Error::other("the request was fetched already"));
  if (!pauses_) co_return std::unexpected(Error::other("this request cannot be fetched"));
  if (o.headers) {
    if (auto checked = check_headers(*o.headers); !checked) {
      co_return std::unexpected(std::move(checked).error());
    }
  }
  // Taken before the continue call, so the time that call uses counts against the caller's
  // timeout.
  const auto deadline = runtime::deadline_after(timeout);
  // Expected before the request goes on: its response may pause before the answer comes.
  auto paused = pauses_->expect(reply_.session(), reply_.request_id());
  Json params = continue_params(o);
  // Makes the browser pause the same request id a second time, once the response arrives;
  // ResponsePauses matches that event to the waiter.
  params["interceptResponse"] = true;
  auto sent = co_await reply_.call("Fetch.continueRequest", std::move(params), kAnswerLimit);
  if (!sent) co_return std::unexpected(std::move(sent).error());  // still paused as it was
  // Set only once the browser has accepted the command, so a refused fetch may be tried again.
  fetched_ = true;

  // What remains of the timeout: of 30 s, with 2 s spent on the call above, 28 s. A deadline
  // already past gives zero rather than a negative wait, and no deadline means no limit.
  const Duration left =
      deadline ? std::max(Duration::zero(),
                          std::chrono::duration_cast<Duration>(*deadline - runtime::Clock::now()))
               : Duration::max();
  auto response = co_await runtime::with_timeout(paused.wait(), left);
  // Two layers can be empty: the outer one when the time ran out, the inner one when the sender
  // vanished without a value. The timeout error names the full time asked for, not the remainder.
  if (!response) {
    co_return std::unexpected(Error::timeout(
        "response of " + url,
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())));
  }
  if (!*response) co_return std::unexpected(Error::other("the browser went away"));
  const Json& r = **response;
  // Set by the browser when the request failed on the network, in which case there is no response
  // to read.
  if (auto reason = text_of(r, "responseErrorReason"); !reason.empty()) {
    co_return std::unexpected(Error::other("request to " + url + " failed: " + reason));
  }
  FetchedResponse out;
  const Json& status = member(r, "responseStatusCode");
  // A missing or non-numeric status becomes 0, which is outside the redirect range tested below.
  out.status = status.is_number_unsigned() ? status.get<std::uint16_t>() : 0;
  out.status_text = text_of(r, "responseStatusText");
  out.headers = headers_of(member(r, "responseHeaders"));
  // A redirect has no body to give; the browser refuses to read one.
  if (out.status >= 300 && out.status < 400) co_return out;
  // Goes through call, not send, because reading the body is not an answer.
  auto body = co_await reply_.call("Fetch.getResponseBody", Json::object(), kAnswerLimit);
  if (!body) co_return std::unexpected(std::move(body).error());
  std::string data = text_of(*body, "body");
  const Json& encoded = member(*body, "base64Encoded");
  // The browser flags bodies it sent as base64; others arrive as plain text and are used as they
  // are.
  if (encoded.is_boolean() && encoded.get<bool>()) {
    auto bytes = decode_base64(data);
    if (!bytes) co_return std::unexpected(Error::other("response body: " + bytes.error()));
    data = std::move(*bytes);
  }
  out.body = std::move(data);
  co_return out;
}

// An unknown code is reported before anything is sent, so the request can still be answered
// another way.
Task<Result<runtime::Unit>> InterceptedRequest::abort(std::string code) {
  auto reason = error_reason(code);
  if (!reason) co_return std::unexpected(std::move(reason).error());
  Json params{{"errorReason", std::move(*reason)}};
  co_return co_await reply_.send("Fetch.failRequest", std::move(params));
}

// Matches exactly, case included: "timedout" gives "TimedOut", while "TimedOut" itself is unknown.
Result<std::string> error_reason(const std::string& code) {
  for (const auto& [name, reason] : kAbortReasons) {
    if (name == code) return std::string(reason);
  }
  return std::unexpected(Error::other("unknown abort error code `" + code + "`"));
}

std::optional<std::string> header_fault(std::string_view name, std::string_view value) {
  // The emptiness test is needed because all_of is true for an empty range.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return "header name " + quoted(name) + " is not an HTTP token";
  }
  // CR or LF would end the header line early and let the rest pass as another header. The length 3
  // is explicit because a view built from the bare literal would stop at its NUL.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "value of header " + quoted(name) + " holds CR, LF or NUL";
  }
  return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  // Unregistered codes fall back to their class: 299 / 100 is 2, "Successful". Codes below 100 or
  // from 600 up are "Unknown".
  switch (status / 100) {
    case 1:
      return "Informational";
    case 2:
      return "Successful";
    case 3:
      return "Redirection";
    case 4:
      return "Client Error";
    case 5:
      return "Server Error";
    default:
      return "Unknown";
  }
}

// A list of name and value objects rather than one object, so repeated names such as Set-Cookie
// survive, in order.
Json header_list(const Headers& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back(Json{{"name", name}, {"value", value}});
  return list;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four letters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts stop a char above 0x7f from being sign-extended, which would set bits belonging to
    // its neighbours.
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    // Cuts 24 bits into four 6-bit indexes, high bits first: "Man" is 0x4d616e, giving 19, 22, 5,
    // 46 and so "TWFu".
    for (int shift : {18, 12, 6, 0}) out.push_back(kLetters[(group >> shift) & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left; missing bits count as zero and "=" fills the group. "hi" becomes
  // "aGk=", and "h" alone becomes "aA==".
  if (rest != 0) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kLetters[(group >> 18) & 0x3f]);
    out.push_back(kLetters[(group >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kLetters[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace tamberlind::cdp

// Paused requests and their answers.
#include "cdp/intercept.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
constexpr Duration kAnswerLimit = 10s;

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
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header name for a message: JSON-quoted, so control characters show as escapes.
std::string quoted(std::string_view name) {
  return Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<runtime::Unit> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (auto fault = header_fault(name, value)) {
      return std::unexpected(Error::other(std::move(*fault)));
    }
  }
  return runtime::Unit{};
}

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

Reply::Reply(Reply&& other) noexcept
    : connection_(std::move(other.connection_)),
      session_(std::move(other.session_)),
      request_id_(std::move(other.request_id_)),
      answered_(other.answered_) {
  other.connection_.reset();
}

Reply::~Reply() {
  if (!connection_ || answered_) return;
  // Any thread may drop a request; the answer goes out from the runtime.
  runtime::spawn(
      "continue unanswered request",
      continue_unanswered(std::move(*connection_), std::move(session_), std::move(request_id_)));
}

Task<Result<runtime::Unit>> Reply::send(std::string method, Json params) {
  answered_ = true;
  params["requestId"] = request_id_;
  const bool failing = method == "Fetch.failRequest";
  auto sent =
      co_await connection_->call(std::move(method), std::move(params), session_, kAnswerLimit);
  if (sent) co_return runtime::Unit{};
  if (sent.error().kind() == ErrorKind::Cdp && !failing) {
    // The browser keeps a request whose answer it refused paused: fail it so that the page
    // sees an error rather than waiting for ever. Refused too, the request is gone already.
    Json fail{{"requestId", request_id_}, {"errorReason", "Failed"}};
    (void)co_await connection_->call("Fetch.failRequest", std::move(fail), session_, kAnswerLimit);
  }
  co_return std::unexpected(std::move(sent).error());
}

std::optional<InterceptedRequest> InterceptedRequest::from_paused(const Json& params,
                                                                  Connection connection,
                                                                  std::string session) {
  if (!params.is_object()) return std::nullopt;
  auto id = params.find("requestId");
  auto request = params.find("request");
  if (id == params.end() || !id->is_string() || request == params.end() || !request->is_object()) {
    return std::nullopt;
  }
  auto url = request->find("url");
  if (url == request->end() || !url->is_string()) return std::nullopt;

  InterceptedRequest r(Reply(std::move(connection), std::move(session), id->get<std::string>()));
  r.url = url->get<std::string>();
  auto method = request->find("method");
  r.method = method != request->end() && method->is_string() ? method->get<std::string>() : "GET";
  if (auto headers = request->find("headers"); headers != request->end() && headers->is_object()) {
    // A JSON object keeps its members sorted by name already.
    for (const auto& [name, value] : headers->items()) {
      r.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : std::string());
    }
  }
  auto type = params.find("resourceType");
  r.resource_type = type != params.end() && type->is_string() ? type->get<std::string>() : "other";
  std::transform(r.resource_type.begin(), r.resource_type.end(), r.resource_type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto post = request->find("postData"); post != request->end() && post->is_string()) {
    r.post_data = post->get<std::string>();
  }
  return r;
}

Task<Result<runtime::Unit>> InterceptedRequest::fulfill(Fulfill f) {
  if (auto checked = check_headers(f.headers); !checked) co_return std::move(checked);
  const std::uint16_t status = f.status.value_or(200);
  Json params{{"responseCode", status},
              {"responsePhrase", reason_phrase(status)},
              {"responseHeaders", header_list(f.headers)},
              {"body", encode_base64(f.body)}};
  co_return co_await reply_.send("Fetch.fulfillRequest", std::move(params));
}

Task<Result<runtime::Unit>> InterceptedRequest::continue_with(Overrides o) {
  if (o.headers) {
    if (auto checked = check_headers(*o.headers); !checked) co_return std::move(checked);
  }
  Json params = Json::object();
  if (o.url) params["url"] = *o.url;
  if (o.method) params["method"] = *o.method;
  if (o.headers) params["headers"] = header_list(*o.headers);
  if (o.post_data) params["postData"] = encode_base64(*o.post_data);
  co_return co_await reply_.send("Fetch.continueRequest", std::move(params));
}

Task<Result<runtime::Unit>> InterceptedRequest::abort(std::string code) {
  auto reason = error_reason(code);
  if (!reason) co_return std::unexpected(std::move(reason).error());
  Json params{{"errorReason", std::move(*reason)}};
  co_return co_await reply_.send("Fetch.failRequest", std::move(params));
}

Result<std::string> error_reason(const std::string& code) {
  for (const auto& [name, reason] : kAbortReasons) {
    if (name == code) return std::string(reason);
  }
  return std::unexpected(Error::other("unknown abort error code `" + code + "`"));
}

std::optional<std::string> header_fault(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return "header name " + quoted(name) + " is not an HTTP token";
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "value of header " + quoted(name) + " holds CR, LF or NUL";
  }
  return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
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

Json header_list(const Headers& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back(Json{{"name", name}, {"value", value}});
  return list;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kLetters[(group >> shift) & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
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

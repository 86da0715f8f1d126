// Standard Base64 (the `+` `/` alphabet, padding required), as the browser sends screenshots.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tamberlind::cdp {

// The decoded bytes, or a message naming the offending byte's index or the bad length.
// Whitespace and the URL-safe alphabet are refused like any other stray byte.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace tamberlind::cdp

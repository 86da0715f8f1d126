// Screenshots of the viewport, a part of it or the whole page, printing to PDF, and the viewport
// size.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "cdp/base64.hpp"
#include "cdp/page.hpp"

namespace tamberlind::cdp {
namespace {

// Asks the browser for pictures and PDFs over the DevTools protocol and turns the base64 it
// answers with into raw bytes. Both screenshot paths build a parameter object, with any clip in
// document coordinates, and end in `capture`, which sends it and decodes the answer; `pdf` does
// the same for printing. `decode_base64` is strict and names the index of a bad byte, so a damaged
// answer becomes an error instead of a broken image. Order matters for transparent shots: the
// background override must be in place before the capture and lifted after it, even when the
// capture fails.
constexpr std::uint8_t kInvalid = 0xff;
// Both markers lie above 63, the largest 6-bit value, so neither can be mistaken for a decoded
// letter.
constexpr std::uint8_t kPad = 0xfe;

// Filled with the invalid marker first, so whatever is not set afterwards, such as whitespace, '-'
// or '_', is refused.
constexpr std::array<std::uint8_t, 256> make_alphabet() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < letters.size(); ++i) {
    // The cast keeps the index from going negative where char is signed.
    table[static_cast<unsigned char>(letters[i])] = static_cast<std::uint8_t>(i);
  }
  table['='] = kPad;
  return table;
}

constexpr std::array<std::uint8_t, 256> kAlphabet = make_alphabet();

// A member of an object, or null when it is missing or `obj` is no object.
Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  // Returns a copy, so lookups can be nested on temporaries.
  return it != obj.end() ? *it : Json();
}

std::string byte_error(unsigned char byte, std::size_t index) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", byte);
  return "invalid base64 byte " + std::string(hex) + " at index " + std::to_string(index);
}

}  // namespace

// Takes four characters at a time into a 24-bit group and cuts it into up to three bytes. "TWE="
// gives 19, 22 and 4, so the group is 0x4d6100; one padding place drops the last byte and leaves
// "Ma". Empty text gives an empty string.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // The loop below reads four characters per step without checking the end, and relies on this.
  if (text.size() % 4 != 0) {
    return std::unexpected("base64 length " + std::to_string(text.size()) +
                           " is not a multiple of 4");
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t start = 0; start < text.size(); start += 4) {
    const bool last = start + 4 == text.size();
    std::uint32_t group = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(text[start + i]);
      const std::uint8_t value = kAlphabet[byte];
      if (value == kInvalid) return std::unexpected(byte_error(byte, start + i));
      if (value == kPad) {
        // Only the last one or two places of the final group may be padding.
        if (!last || i < 2) {
          return std::unexpected("base64 padding at index " + std::to_string(start + i) +
                                 " before the end");
        }
        ++padding;
        continue;
      }
      // A letter after padding, as in "TW=E". Padding is accepted from the third place on, so this
      // is the fourth, and i - 1 points at the '=' itself: index 2 here.
      if (padding != 0) {
        return std::unexpected("base64 padding at index " + std::to_string(start + i - 1) +
                               " before the end");
      }
      // The four places land at shifts 18, 12, 6 and 0; a padding place leaves its bits zero.
      group |= static_cast<std::uint32_t>(value) << (18 - 6 * i);
    }
    bytes.push_back(static_cast<char>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) bytes.push_back(static_cast<char>(group & 0xff));
  }
  return bytes;
}

Task<Result<std::string>> CdpPage::screenshot(bool full_page, Duration timeout) const {
  ScreenshotOptions options;
  options.full_page = full_page;
  co_return co_await screenshot(std::move(options), timeout);
}

// Layout metrics are read and the clip is checked before the background is touched, so an error
// there leaves nothing to undo. The timeout goes in full to each browser call; it is not shared
// between them.
Task<Result<std::string>> CdpPage::screenshot(ScreenshotOptions options, Duration timeout) const {
  Json params{{"format", options.jpeg ? "jpeg" : "png"}};
  // A quality set for a PNG is ignored without an error.
  if (options.jpeg && options.quality) params["quality"] = *options.quality;
  // A plain viewport shot needs no clip, so it saves the round trip for the metrics.
  if (options.full_page || options.clip) {
    CO_TRY(Json metrics, co_await call("Page.getLayoutMetrics", Json::object(), timeout));
    const auto number = [](const Json& v) { return v.is_number() ? v.get<double>() : 0.0; };
    // The area the picture may cover, in document coordinates: the whole document, or the
    // viewport where it is scrolled to. CSS pixels when the browser reports them; older
    // browsers only have device pixels.
    Clip area;
    if (options.full_page) {
      Json size = member(metrics, "cssContentSize");
      if (!size.is_object()) size = member(metrics, "contentSize");
      area = Clip(0, 0, number(member(size, "width")), number(member(size, "height")));
      params["captureBeyondViewport"] = true;
    } else {
      Json viewport = member(metrics, "cssLayoutViewport");
      if (!viewport.is_object()) viewport = member(metrics, "layoutViewport");
      area =
          Clip(number(member(viewport, "pageX")), number(member(viewport, "pageY")),
               number(member(viewport, "clientWidth")), number(member(viewport, "clientHeight")));
    }
    Clip shot = area;
    if (options.clip) {
      // From the area's corner, and cut to it.
      const Clip& c = *options.clip;
      // With an 800x600 viewport scrolled to y 500, a clip at (-10, 550) of 100x100 becomes left
      // 0, top 1050, right 90, bottom 1100: a 90x50 picture.
      const double left = std::max(area.x, area.x + c.x);
      const double top = std::max(area.y, area.y + c.y);
      const double right = std::min(area.x + area.width, area.x + c.x + c.width);
      const double bottom = std::min(area.y + area.height, area.y + c.y + c.height);
      // Also catches a clip whose own width or height is zero or negative.
      if (right <= left || bottom <= top) {
        co_return std::unexpected(
            Error::other("screenshot: the clip is empty or outside the page"));
      }
      shot = Clip(left, top, right - left, bottom - top);
    }
    Json clip = Json::object();
    clip["x"] = shot.x;
    clip["y"] = shot.y;
    clip["width"] = shot.width;
    clip["height"] = shot.height;
    clip["scale"] = 1;
    params["clip"] = std::move(clip);
  }
  // JPEG has no transparency to show.
  if (!options.omit_background || options.jpeg) {
    co_return co_await capture(std::move(params), timeout);
  }
  // Alpha 0 makes the default background fully transparent. The override belongs to the page, not
  // to one capture, so it stays until lifted.
  Json transparent{{"color", Json{{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}};
  CO_TRY_VOID(co_await call("Emulation.setDefaultBackgroundColorOverride", std::move(transparent),
                            timeout));
  // The result is kept, not returned at once on failure, so that the restore below still runs.
  auto shot = co_await capture(std::move(params), timeout);
  // No colour: the page's own background again, whatever the capture met.
  auto restored =
      co_await call("Emulation.setDefaultBackgroundColorOverride", Json::object(), timeout);
  // The capture's error comes first; if only the restore failed, the picture is dropped and that
  // error is reported.
  if (!shot) co_return std::move(shot);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  co_return std::move(*shot);
}

Task<Result<std::string>> CdpPage::element_screenshot(Selector selector, Duration timeout) const {
  // Box mode scrolls the element into view and waits until two polls agree on its box, so a
  // sliding or growing element is not caught half-way.
  CO_TRY(ElementHit hit, co_await wait_element(std::move(selector), WaitMode::Box, timeout));
  // Read after the wait, which may have scrolled the page; an earlier scroll position would not
  // match the box.
  CO_TRY(Json metrics, co_await call("Page.getLayoutMetrics", Json::object(), timeout));
  Json viewport = member(metrics, "cssLayoutViewport");
  if (!viewport.is_object()) viewport = member(metrics, "layoutViewport");
  const auto number = [](const Json& v) { return v.is_number() ? v.get<double>() : 0.0; };
  // The box is in viewport coordinates; the clip is in the document's.
  Json clip = Json::object();
  // A box at y 120 in a page scrolled to 800 is at 920 in the document.
  clip["x"] = number(member(hit.value, "x")) + number(member(viewport, "pageX"));
  clip["y"] = number(member(hit.value, "y")) + number(member(viewport, "pageY"));
  clip["width"] = number(member(hit.value, "width"));
  clip["height"] = number(member(hit.value, "height"));
  clip["scale"] = 1;
  // Lets an element larger than the viewport be pictured whole.
  Json params{{"format", "png"}, {"captureBeyondViewport", true}};
  params["clip"] = std::move(clip);
  co_return co_await capture(std::move(params), timeout);
}

Task<Result<std::string>> CdpPage::capture(Json params, Duration timeout) const {
  CO_TRY(Json shot, co_await call("Page.captureScreenshot", std::move(params), timeout));
  // Points into `shot` to avoid copying a large string, so `shot` must stay alive and unchanged
  // until the decoding is done.
  const Json* data = nullptr;
  if (shot.is_object()) {
    if (auto it = shot.find("data"); it != shot.end() && it->is_string()) data = &*it;
  }
  if (!data) co_return std::unexpected(Error::other("screenshot: no data"));
  auto bytes = decode_base64(data->get_ref<const std::string&>());
  if (!bytes) co_return std::unexpected(Error::other(std::move(bytes).error()));
  co_return std::move(*bytes);
}

// The options go to the browser as given; no range is checked here.
Task<Result<std::string>> CdpPage::pdf(PdfOptions options, Duration timeout) const {
  Json params{{"paperWidth", options.paper_width},
              {"paperHeight", options.paper_height},
              {"landscape", options.landscape},
              {"printBackground", options.print_background},
              {"preferCSSPageSize", options.prefer_css_page_size},
              {"marginTop", options.margin_top},
              {"marginRight", options.margin_right},
              {"marginBottom", options.margin_bottom},
              {"marginLeft", options.margin_left},
              {"scale", options.scale}};
  // Left out when empty, which makes the browser print all pages.
  if (!options.page_ranges.empty()) params["pageRanges"] = std::move(options.page_ranges);
  CO_TRY(Json printed, co_await call("Page.printToPDF", std::move(params), timeout));
  Json data = member(printed, "data");
  if (!data.is_string()) co_return std::unexpected(Error::other("pdf: no data"));
  auto bytes = decode_base64(data.get_ref<const std::string&>());
  if (!bytes) co_return std::unexpected(Error::other(std::move(bytes).error()));
  co_return std::move(*bytes);
}

// The override outlasts this call and shapes later screenshots too. In the protocol, a width or
// height of 0 turns off the override of that dimension.
Task<Result<runtime::Unit>> CdpPage::set_viewport(std::uint32_t width, std::uint32_t height,
                                                  Duration timeout) const {
  // A scale factor of 0 is the browser's default, so an earlier override of it does not linger.
  Json params{{"width", width}, {"height", height}, {"deviceScaleFactor", 0}, {"mobile", false}};
  CO_TRY_VOID(co_await call("Emulation.setDeviceMetricsOverride", std::move(params), timeout));
  co_return runtime::Unit{};
}

}  // namespace tamberlind::cdp

#include "cdp/input.hpp"

#include <array>

namespace tamberlind::cdp {
namespace {

// One physical key of a US keyboard: its code, its legacy key code, the key value (and text)
// without and with Shift, and where it sits. Keys that type nothing have no text; their key
// value is the same either way. Codes and key values as the UI Events KeyboardEvent code and
// key tables name them; key codes as the Windows virtual-key table numbers them.
struct PhysicalKey {
  std::string_view code;
  int key_code;
  std::string_view key;
  std::string_view shifted;  // empty: the same as `key`
  bool types;                // whether the key types its key value
  int location;
  std::string_view text = {};  // the text typed when it is not the key value (Enter)
};

constexpr PhysicalKey kKeys[] = {
    // Writing system keys, row by row.
    {"Backquote", 192, "`", "~", true, 0},
    {"Digit1", 49, "1", "!", true, 0},
    {"Digit2", 50, "2", "@", true, 0},
    {"Digit3", 51, "3", "#", true, 0},
    {"Digit4", 52, "4", "$", true, 0},
    {"Digit5", 53, "5", "%", true, 0},
    {"Digit6", 54, "6", "^", true, 0},
    {"Digit7", 55, "7", "&", true, 0},
    {"Digit8", 56, "8", "*", true, 0},
    {"Digit9", 57, "9", "(", true, 0},
    {"Digit0", 48, "0", ")", true, 0},
    {"Minus", 189, "-", "_", true, 0},
    {"Equal", 187, "=", "+", true, 0},
    {"KeyQ", 81, "q", "Q", true, 0},
    {"KeyW", 87, "w", "W", true, 0},
    {"KeyE", 69, "e", "E", true, 0},
    {"KeyR", 82, "r", "R", true, 0},
    {"KeyT", 84, "t", "T", true, 0},
    {"KeyY", 89, "y", "Y", true, 0},
    {"KeyU", 85, "u", "U", true, 0},
    {"KeyI", 73, "i", "I", true, 0},
    {"KeyO", 79, "o", "O", true, 0},
    {"KeyP", 80, "p", "P", true, 0},
    {"BracketLeft", 219, "[", "{", true, 0},
    {"BracketRight", 221, "]", "}", true, 0},
    {"Backslash", 220, "\\", "|", true, 0},
    {"KeyA", 65, "a", "A", true, 0},
    {"KeyS", 83, "s", "S", true, 0},
    {"KeyD", 68, "d", "D", true, 0},
    {"KeyF", 70, "f", "F", true, 0},
    {"KeyG", 71, "g", "G", true, 0},
    {"KeyH", 72, "h", "H", true, 0},
    {"KeyJ", 74, "j", "J", true, 0},
    {"KeyK", 75, "k", "K", true, 0},
    {"KeyL", 76, "l", "L", true, 0},
    {"Semicolon", 186, ";", ":", true, 0},
    {"Quote", 222, "'", "\"", true, 0},
    {"KeyZ", 90, "z", "Z", true, 0},
    {"KeyX", 88, "x", "X", true, 0},
    {"KeyC", 67, "c", "C", true, 0},
    {"KeyV", 86, "v", "V", true, 0},
    {"KeyB", 66, "b", "B", true, 0},
    {"KeyN", 78, "n", "N", true, 0},
    {"KeyM", 77, "m", "M", true, 0},
    {"Comma", 188, ",", "<", true, 0},
    {"Period", 190, ".", ">", true, 0},
    {"Slash", 191, "/", "?", true, 0},
    {"Space", 32, " ", "", true, 0},
    // Enter types a carriage return, which is what submits a form or breaks a line.
    {"Enter", 13, "Enter", "", true, 0, "\r"},
    {"Tab", 9, "Tab", "", false, 0},
    {"Backspace", 8, "Backspace", "", false, 0},
    {"Delete", 46, "Delete", "", false, 0},
    {"Escape", 27, "Escape", "", false, 0},
    {"Insert", 45, "Insert", "", false, 0},
    {"Home", 36, "Home", "", false, 0},
    {"End", 35, "End", "", false, 0},
    {"PageUp", 33, "PageUp", "", false, 0},
    {"PageDown", 34, "PageDown", "", false, 0},
    {"ArrowLeft", 37, "ArrowLeft", "", false, 0},
    {"ArrowUp", 38, "ArrowUp", "", false, 0},
    {"ArrowRight", 39, "ArrowRight", "", false, 0},
    {"ArrowDown", 40, "ArrowDown", "", false, 0},
    {"CapsLock", 20, "CapsLock", "", false, 0},
    {"NumLock", 144, "NumLock", "", false, 0},
    {"ScrollLock", 145, "ScrollLock", "", false, 0},
    {"Pause", 19, "Pause", "", false, 0},
    {"PrintScreen", 44, "PrintScreen", "", false, 0},
    {"ContextMenu", 93, "ContextMenu", "", false, 0},
    {"F1", 112, "F1", "", false, 0},
    {"F2", 113, "F2", "", false, 0},
    {"F3", 114, "F3", "", false, 0},
    {"F4", 115, "F4", "", false, 0},
    {"F5", 116, "F5", "", false, 0},
    {"F6", 117, "F6", "", false, 0},
    {"F7", 118, "F7", "", false, 0},
    {"F8", 119, "F8", "", false, 0},
    {"F9", 120, "F9", "", false, 0},
    {"F10", 121, "F10", "", false, 0},
    {"F11", 122, "F11", "", false, 0},
    {"F12", 123, "F12", "", false, 0},
    // Modifiers: the key value names the left-hand key; the right-hand ones by code only.
    {"ShiftLeft", 16, "Shift", "", false, 1},
    {"ControlLeft", 17, "Control", "", false, 1},
    {"AltLeft", 18, "Alt", "", false, 1},
    {"MetaLeft", 91, "Meta", "", false, 1},
    {"ShiftRight", 16, "Shift", "", false, 2},
    {"ControlRight", 17, "Control", "", false, 2},
    {"AltRight", 18, "Alt", "", false, 2},
    {"MetaRight", 92, "Meta", "", false, 2},
    // The numeric keypad, by code only: its key values are the main keys'.
    {"Numpad0", 96, "0", "", true, 3},
    {"Numpad1", 97, "1", "", true, 3},
    {"Numpad2", 98, "2", "", true, 3},
    {"Numpad3", 99, "3", "", true, 3},
    {"Numpad4", 100, "4", "", true, 3},
    {"Numpad5", 101, "5", "", true, 3},
    {"Numpad6", 102, "6", "", true, 3},
    {"Numpad7", 103, "7", "", true, 3},
    {"Numpad8", 104, "8", "", true, 3},
    {"Numpad9", 105, "9", "", true, 3},
    {"NumpadMultiply", 106, "*", "", true, 3},
    {"NumpadAdd", 107, "+", "", true, 3},
    {"NumpadSubtract", 109, "-", "", true, 3},
    {"NumpadDecimal", 110, ".", "", true, 3},
    {"NumpadDivide", 111, "/", "", true, 3},
    {"NumpadEnter", 13, "Enter", "", true, 3, "\r"},
};

KeyDefinition define(const PhysicalKey& k, bool shifted) {
  KeyDefinition d;
  d.code = k.code;
  d.key_code = k.key_code;
  d.location = k.location;
  d.key = shifted && !k.shifted.empty() ? k.shifted : k.key;
  if (k.types) d.text = k.text.empty() ? d.key : std::string(k.text);
  return d;
}

}  // namespace

std::uint8_t modifier_bit(std::string_view key) {
  if (key == "Alt") return kAlt;
  if (key == "Control" || key == "ControlOrMeta") return kControl;
  if (key == "Meta") return kMeta;
  if (key == "Shift") return kShift;
  return 0;
}

std::optional<KeyDefinition> find_key(std::string_view name, bool shift) {
  if (name == "ControlOrMeta") name = "Control";
  // A code names one physical key exactly.
  for (const PhysicalKey& k : kKeys) {
    if (k.code == name) return define(k, shift);
  }
  // A key value: the first key that produces it, unshifted or shifted. Newline and carriage
  // return are the Enter key, as typing text needs.
  if (name == "\n" || name == "\r") name = "Enter";
  for (const PhysicalKey& k : kKeys) {
    if (k.location == 3 || k.location == 2) continue;  // reached by code only
    if (k.key == name) return define(k, shift);
    if (!k.shifted.empty() && k.shifted == name) return define(k, true);
  }
  return std::nullopt;
}

std::optional<KeyCombination> parse_combination(std::string_view text, std::string* error,
                                                std::uint8_t held) {
  // Split on "+"; an empty last part means the key itself is "+" ("Shift++").
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.size() >= 2 && parts.back().empty() && parts[parts.size() - 2].empty()) {
    parts.pop_back();
    parts.back() = "+";
  }
  KeyCombination combination;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string_view part = parts[i];
    if (!last && modifier_bit(part) == 0) {
      if (error)
        *error =
            "not a modifier key: \"" + std::string(part) + "\" (in \"" + std::string(text) + "\")";
      return std::nullopt;
    }
    auto key = find_key(part, (held & kShift) != 0);
    if (!key) {
      if (error) *error = "unknown key: \"" + std::string(part) + "\"";
      return std::nullopt;
    }
    held |= modifier_bit(key->key);
    combination.keys.push_back(std::move(*key));
  }
  return combination;
}

Json key_down_event(const KeyDefinition& key, std::uint8_t modifiers, bool auto_repeat) {
  // Shortcuts type nothing: Shift alone keeps the text.
  const bool types = !key.text.empty() && (modifiers & (kControl | kAlt | kMeta)) == 0;
  Json params{{"type", types ? "keyDown" : "rawKeyDown"},
              {"modifiers", modifiers},
              {"key", key.key},
              {"code", key.code},
              {"windowsVirtualKeyCode", key.key_code},
              {"location", key.location},
              {"autoRepeat", auto_repeat},
              {"isKeypad", key.location == 3}};
  if (types) {
    params["text"] = key.text;
    params["unmodifiedText"] = key.text;
  }
  return params;
}

Json key_up_event(const KeyDefinition& key, std::uint8_t modifiers) {
  return Json{{"type", "keyUp"},
              {"modifiers", modifiers},
              {"key", key.key},
              {"code", key.code},
              {"windowsVirtualKeyCode", key.key_code},
              {"location", key.location},
              {"isKeypad", key.location == 3}};
}

std::string_view button_name(MouseButton b) {
  switch (b) {
    case MouseButton::None:
      return "none";
    case MouseButton::Left:
      return "left";
    case MouseButton::Middle:
      return "middle";
    case MouseButton::Right:
      return "right";
    case MouseButton::Back:
      return "back";
    case MouseButton::Forward:
      return "forward";
  }
  return "none";
}

std::optional<MouseButton> button_from_name(std::string_view name) {
  for (MouseButton b : {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                        MouseButton::Back, MouseButton::Forward}) {
    if (button_name(b) == name) return b;
  }
  return std::nullopt;
}

int button_bit(MouseButton b) {
  switch (b) {
    case MouseButton::None:
      return 0;
    case MouseButton::Left:
      return 1;
    case MouseButton::Right:
      return 2;
    case MouseButton::Middle:
      return 4;
    case MouseButton::Back:
      return 8;
    case MouseButton::Forward:
      return 16;
  }
  return 0;
}

}  // namespace tamberlind::cdp

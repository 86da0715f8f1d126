// Keyboard and mouse input as the browser's input commands take it: key names as
// `KeyboardEvent.key` spells them (and the physical key names of `KeyboardEvent.code`), with the
// code, legacy key code and text each key produces on a US layout; "Control+Shift+A" style
// combinations; mouse buttons; and the modifier bits of the input commands. Pure logic: the page
// driver (page_input.cpp) sends the events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/connection.hpp"

namespace tamberlind::cdp {

// The modifier bits of Input.dispatchKeyEvent and Input.dispatchMouseEvent.
enum Modifier : std::uint8_t { kAlt = 1, kControl = 2, kMeta = 4, kShift = 8 };

// The bit of a modifier key name (Alt, Control, Meta, Shift; ControlOrMeta is Control here, as
// on every platform but macOS), or 0 for any other name.
std::uint8_t modifier_bit(std::string_view key);

// One key of the keyboard, as pressed with or without Shift.
struct KeyDefinition {
  KeyDefinition() = default;
  std::string key;   // KeyboardEvent.key
  std::string code;  // KeyboardEvent.code
  std::string text;  // the text the key types; empty for keys that type nothing
  int key_code = 0;  // KeyboardEvent.keyCode (windowsVirtualKeyCode)
  int location = 0;  // KeyboardEvent.location: 0 standard, 1 left, 2 right, 3 numpad
};

// The key named `name`: a `KeyboardEvent.key` value ("a", "A", "Enter", "ArrowLeft", "!",
// "Shift"), a `KeyboardEvent.code` value ("KeyA", "Digit1", "ShiftRight"), or a character a US
// keyboard types. `shift` picks the shifted side of a key named by its code or unshifted
// character, as a held Shift key would; a shifted character ("A", "!") is that side already.
std::optional<KeyDefinition> find_key(std::string_view name, bool shift = false);

// A key combination: "Enter", "Control+A", "Shift+ArrowLeft", "Control++" (Control and "+").
// The modifiers are pressed in order, then the key, then all are released in reverse order.
struct KeyCombination {
  KeyCombination() = default;
  std::vector<KeyDefinition> keys;  // modifiers first, the main key last
};

// The combination's keys, or the reason it names no known key ("unknown key: \"Foo\"").
// `held` are the modifiers held already: a held Shift picks the shifted side of the key.
std::optional<KeyCombination> parse_combination(std::string_view text, std::string* error,
                                                std::uint8_t held = 0);

// The parameters of Input.dispatchKeyEvent for pressing or releasing `key` while `modifiers`
// are held. The text a key types is dropped while Control, Alt or Meta is held, so shortcuts
// type nothing; a key with text is sent as "keyDown" (which also types), one without as
// "rawKeyDown".
Json key_down_event(const KeyDefinition& key, std::uint8_t modifiers, bool auto_repeat);
Json key_up_event(const KeyDefinition& key, std::uint8_t modifiers);

// Mouse buttons, and their names in the input commands and in Python ("left", ...).
enum class MouseButton : std::uint8_t { None, Left, Middle, Right, Back, Forward };
std::string_view button_name(MouseButton b);
std::optional<MouseButton> button_from_name(std::string_view name);
// The button's bit in the `buttons` field of a mouse event.
int button_bit(MouseButton b);

}  // namespace tamberlind::cdp

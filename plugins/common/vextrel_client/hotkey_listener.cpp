/*
 * Turns hotkey texts such as "<ctrl>+<f9>" into modifier flags plus one key, and starts the
 * listener with the results. Parsing walks the text from one "+" to the next and throws
 * HotkeyListenerError at the first part it can't accept. The number of keys is checked only after
 * the last part.
 */
#include "vextrel_client/hotkey_listener.h"

#include <algorithm>
#include <array>
#include <vector>

#include "vextrel_client/unicode.h"

namespace vextrel {
namespace {

// Names are compared after ascii_lower, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 42> KEY_NAMES{
    "up",        "down",        "left",         "right",     "home", "end",   "page_up",
    "page_down", "insert",      "delete",       "backspace", "tab",  "enter", "space",
    "pause",     "scroll_lock", "print_screen", "esc",       "f1",   "f2",    "f3",
    "f4",        "f5",          "f6",           "f7",        "f8",   "f9",    "f10",
    "f11",       "f12",         "f13",          "f14",       "f15",  "f16",   "f17",
    "f18",       "f19",         "f20",          "f21",       "f22",  "f23",   "f24",
};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

HotkeyCombination parse_combination(std::string_view combination) {
  const std::string quoted = "'" + std::string(combination) + "'";
  HotkeyCombination out;
  int keys = 0;
  size_t start = 0;
  while (true) {
    // In "<ctrl>++" the second token starts at 7, where the "+" is itself the key, so the search
    // resumes at 8 and finds no more. "<ctrl>+" leaves an empty token, which is refused.
    size_t plus = combination.find('+', start);
    // A "+" right at the start of a token is the plus key itself ("<ctrl>++").
    if (plus == start && start < combination.size()) plus = combination.find('+', start + 1);
    std::string token(
        combination.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (token.empty()) throw HotkeyListenerError("hotkey " + quoted + " has an empty part");

    // The length test sends "<>" to the single-character branch, which refuses it, and leaves "<"
    // and ">" usable as keys.
    if (token.size() > 2 && token.front() == '<' && token.back() == '>') {
      std::string name = ascii_lower(token.substr(1, token.size() - 2));
      if (name == "ctrl") {
        out.ctrl = true;
      } else if (name == "alt") {
        out.alt = true;
      } else if (name == "shift") {
        out.shift = true;
      } else if (name == "cmd") {
        out.cmd = true;
      } else if (std::find(KEY_NAMES.begin(), KEY_NAMES.end(), name) != KEY_NAMES.end()) {
        out.key = name;
        out.named = true;
        ++keys;
      } else {
        throw HotkeyListenerError("unknown key " + token + " in hotkey " + quoted);
      }
    } else {
      std::u32string cps = decode_utf8(token);
      // Encoding the character again and comparing catches bytes that do not survive decoding
      // unchanged.
      if (cps.size() != 1 || !is_printable(cps[0]) || encode_utf8(cps) != token)
        throw HotkeyListenerError("'" + token + "' in hotkey " + quoted +
                                  " is not a key; write named keys in angle brackets, e.g. <f9>");
      // "A" and "a" become the same key; letters outside ASCII keep their case.
      out.key = ascii_lower(token);
      out.named = false;
      ++keys;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Repeated modifiers only set the same flag again, but "a+b" counts two keys and "<ctrl>+<alt>"
  // none.
  if (keys != 1)
    throw HotkeyListenerError("hotkey " + quoted +
                              (keys == 0 ? " has no key" : " has more than one key"));
  return out;
}

void HotkeyListener::start(const std::vector<HotkeyText>& keys, PressCallback on_press,
                           Callback on_reach) {
  std::vector<HotkeyBinding> bindings;
  // Every text is parsed before hotkey_ is started, so one bad combination throws with nothing
  // started.
  for (const HotkeyText& key : keys)
    bindings.push_back({key.id, key.combination, parse_combination(key.combination),
                        key.description});
  hotkey_.start(std::move(bindings), std::move(on_press), std::move(on_reach));
}

}  // namespace vextrel

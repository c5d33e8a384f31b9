// Key presses for the Windows tests: what a user's typing sends, through SendInput, which
// passes the system's hotkey check as typed keys do.
#pragma once

#include <windows.h>

#include <vector>

namespace vextrel::testing {

// Presses `keys` in their order (modifiers first) and lets go of them in the reverse order.
void send_keys(const std::vector<WORD>& keys);

}  // namespace vextrel::testing

// The rule a set of hotkey bindings follows on every system: no system call here.
#include "vextrel_platform/hotkey.h"

namespace vextrel {

void check_hotkey_bindings(const std::vector<HotkeyBinding>& bindings) {
  if (bindings.empty()) throw HotkeyListenerError("no hotkey to listen for");
  for (size_t i = 0; i < bindings.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      if (bindings[i].id == bindings[j].id)
        throw HotkeyListenerError("two hotkeys have the id '" + bindings[i].id + "'");
      if (bindings[i].combination == bindings[j].combination)
        throw HotkeyListenerError("the hotkeys '" + bindings[j].text + "' and '" +
                                  bindings[i].text + "' are the same keys");
    }
}

}  // namespace vextrel

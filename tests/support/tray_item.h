// The application's tray item as a StatusNotifierItem host sees it: its properties, and its
// menu read and clicked over com.canonical.dbusmenu, the way the host does it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_stack.h"
#include "vextrel_client/json_out.h"

namespace vextrel::testing {

struct MenuItem {
  int id = 0;
  std::string label, type, toggle_type;
  bool enabled = true, visible = true;
  int toggle_state = -1;
  std::vector<MenuItem> children;

  // The first item, at any depth, whose label begins with `prefix`; nullptr when none.
  const MenuItem* find(const std::string& prefix) const;
  // The same, or an empty item (id 0) when there is none.
  const MenuItem& at(const std::string& prefix) const;
  // The labels of the direct children; "---" for a separator.
  std::vector<std::string> labels() const;
  // Whether the item found by `prefix` has exactly `label`.
  bool label_is(const std::string& prefix, const std::string& label) const;
};

class TrayItem {
 public:
  // Waits up to 30 seconds for the first item registered with the stack's watcher (an SNI
  // host must run); found() tells whether one came.
  explicit TrayItem(const DesktopStack& stack);

  bool found() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

  // A property of org.kde.StatusNotifierItem, as busctl's JSON "data".
  std::optional<Json> property(const std::string& name) const;
  // The whole menu as the host reads it when the user opens it.
  std::optional<MenuItem> menu();
  // Reads the menu until it satisfies `check` or `limit` has passed; gives the last one read.
  MenuItem menu_when(const std::function<bool(const MenuItem&)>& check,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Clicks the item found by `prefix` in `menu`. False when there is no such item or the call
  // got no answer (Quit may end the program before it answers).
  bool click(const MenuItem& menu, const std::string& prefix);

 private:
  const DesktopStack& stack_;
  std::string name_, menu_path_;
};

}  // namespace vextrel::testing

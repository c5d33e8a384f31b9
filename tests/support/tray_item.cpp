/*
 * Reads the application's tray item over D-Bus by way of the stack's busctl. The constructor
 * learns the item's bus name, which the later calls address; menu() turns a layout reply into a
 * MenuItem tree, and click() sends an event for an id looked up in such a tree. The menu's object
 * path is fetched by the first menu() call and kept, so menu() has to succeed in getting it before
 * click() can work.
 */
#include "support/tray_item.h"
#include "support/wait.h"

namespace vextrel::testing {
using namespace std::chrono_literals;

namespace {

// A node is [id, properties, children], with each property and child wrapped in a variant whose
// value is under "data". A property left out of the reply keeps the MenuItem default, so an item
// without "enabled" counts as enabled.
MenuItem parse_item(const Json& node) {
  MenuItem item;
  item.id = node.at(0).get<int>();
  for (const auto& [key, value] : node.at(1).items()) {
    const Json& v = value.at("data");
    if (key == "label") item.label = v.get<std::string>();
    if (key == "type") item.type = v.get<std::string>();
    if (key == "enabled") item.enabled = v.get<bool>();
    if (key == "visible") item.visible = v.get<bool>();
    if (key == "toggle-type") item.toggle_type = v.get<std::string>();
    if (key == "toggle-state") item.toggle_state = v.get<int>();
  }
  for (const auto& child : node.at(2)) item.children.push_back(parse_item(child.at("data")));
  return item;
}

}  // namespace

const MenuItem* MenuItem::find(const std::string& prefix) const {
  for (const auto& c : children) {
    // An empty prefix would match every label, so it finds nothing. The search goes depth first:
    // an item's submenu is searched before its next sibling.
    if (!prefix.empty() && c.label.rfind(prefix, 0) == 0) return &c;
    if (const MenuItem* f = c.find(prefix)) return f;
  }
  return nullptr;
}

const MenuItem& MenuItem::at(const std::string& prefix) const {
  // Static, so the returned reference stays valid after the call.
  static const MenuItem none{};
  const MenuItem* f = find(prefix);
  return f ? *f : none;
}

std::vector<std::string> MenuItem::labels() const {
  std::vector<std::string> out;
  for (const auto& c : children) out.push_back(c.type == "separator" ? "---" : c.label);
  return out;
}

bool MenuItem::label_is(const std::string& prefix, const std::string& label) const {
  const MenuItem* i = find(prefix);
  return i && i->label == label;
}

TrayItem::TrayItem(const DesktopStack& stack) : stack_(stack) {
  wait_until(30s, [&] {
    auto items =
        stack_.busctl({"get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
    if (!items || (*items)["data"].empty()) return false;
    const std::string entry = (*items)["data"][0].get<std::string>();
    // Keeps the bus name before the object path: ":1.42/StatusNotifierItem" gives ":1.42". Without
    // a slash the whole entry is kept.
    name_ = entry.substr(0, entry.find('/'));
    return true;
  });
}

std::optional<Json> TrayItem::property(const std::string& name) const {
  auto v = stack_.busctl(
      {"get-property", name_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name});
  if (!v) return std::nullopt;
  return (*v)["data"];
}

std::optional<MenuItem> TrayItem::menu() {
  if (menu_path_.empty()) {
    auto path = property("Menu");
    if (!path) return std::nullopt;
    menu_path_ = path->get<std::string>();
  }
  stack_.busctl({"call", name_, menu_path_, "com.canonical.dbusmenu", "AboutToShow", "i", "0"});
  // Asks from the root (0) at unlimited depth (-1) with an empty list of property names, meaning
  // all of them. "--" keeps busctl from taking -1 for an option.
  auto layout = stack_.busctl({"call", name_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                               "iias", "0", "--", "-1", "0"});
  if (!layout) return std::nullopt;
  // Element 0 is the layout's revision, element 1 the root node.
  return parse_item((*layout)["data"][1]);
}

MenuItem TrayItem::menu_when(const std::function<bool(const MenuItem&)>& check,
                             std::chrono::milliseconds limit) {
  MenuItem last;
  wait_until(limit, [&] {
    auto m = menu();
    if (!m) return false;
    // Stored before the check, so a time-out still returns the latest menu.
    last = *m;
    return check(last);
  });
  return last;
}

bool TrayItem::click(const MenuItem& menu, const std::string& prefix) {
  const MenuItem* i = menu.find(prefix);
  if (!i || menu_path_.empty()) return false;
  return stack_
      .busctl({"call", name_, menu_path_, "com.canonical.dbusmenu", "Event", "isvu",
               std::to_string(i->id), "clicked", "s", "", "0"})
      .has_value();
}

}  // namespace vextrel::testing

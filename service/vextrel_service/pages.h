// The service's web pages: "/device" (approve or deny a code, revoke linked
// devices) and "/addons" (the account's layout, style and font). Every value
// put into a page is HTML-escaped here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel::service {

std::string html_escape(std::string_view text);

struct DeviceRow {
  std::string id;
  std::string name;
  std::string linked;     // when it was linked, for display
  std::string last_seen;  // when it was last used, for display
};

struct DevicePageModel {
  std::string login;
  std::string page_token;
  std::string notice;  // a sentence shown at the top, or empty
  // The code to decide on: its display form and the device's name.
  std::optional<std::pair<std::string, std::string>> pending;
  std::vector<DeviceRow> devices;
};

struct AddonsPageModel {
  std::string login;
  std::string page_token;
  std::string notice;
  std::string layout, style, font;
  std::vector<std::string> layouts, styles, fonts;
  int used_this_month = 0;
  int monthly_limit = 0;
  std::uint64_t max_bytes = 0;
};

// Under the /addons page's layout choice: what the facecam layout needs.
inline constexpr const char* FACECAM_LAYOUT_HELP =
    "facecam puts your camera above the gameplay. It needs to know where the camera is in the "
    "picture: Vextrel Desktop and the OBS plugin find it in the OBS scene when they clip from "
    "OBS. A clip that comes without it is made with blur.";

std::string render_device_page(const DevicePageModel& model);
std::string render_addons_page(const AddonsPageModel& model);
std::string render_index_page(const std::string& login);

}  // namespace vextrel::service

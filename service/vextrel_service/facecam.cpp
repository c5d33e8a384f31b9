#include "vextrel_service/facecam.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace vextrel::service {
namespace {

constexpr double SLACK = 1e-6;  // what a client's rounding may put past the frame's edge
constexpr std::size_t MAX_NUMBER = 20;

// A plain decimal: digits with at most one point and at least one digit, nothing else (no
// sign, exponent, "inf" or "nan").
std::optional<double> fraction(std::string_view text) {
  if (text.empty() || text.size() > MAX_NUMBER) return std::nullopt;
  int points = 0, digits = 0;
  for (char c : text) {
    if (c == '.')
      ++points;
    else if (c >= '0' && c <= '9')
      ++digits;
    else
      return std::nullopt;
  }
  if (points > 1 || digits == 0) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<FacecamBox> parse_facecam(std::string_view text) {
  std::vector<double> values;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    auto value =
        fraction(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (values.size() != 4) return std::nullopt;
  FacecamBox box{values[0], values[1], values[2], values[3]};
  if (!(box.w > 0) || !(box.h > 0) || box.x + box.w > 1 + SLACK || box.y + box.h > 1 + SLACK)
    return std::nullopt;
  // A box a hair past the edge ends at it.
  box.x = std::min(box.x, 1.0 - box.w > 0 ? 1.0 - box.w : 0.0);
  box.y = std::min(box.y, 1.0 - box.h > 0 ? 1.0 - box.h : 0.0);
  box.w = std::min(box.w, 1.0);
  box.h = std::min(box.h, 1.0);
  return box;
}

std::string facecam_refusal(std::string_view text) {
  return "facecam must be X,Y,W,H: four fractions of the frame, W and H above 0, X+W and Y+H "
         "at most 1, not \"" +
         std::string(text) + "\"";
}

MadeLayout made_layout(const std::string& layout, const std::optional<FacecamBox>& box) {
  if (layout == "facecam" && !box) return {"blur", std::string(NO_FACECAM_NOTE)};
  return {layout, ""};
}

}  // namespace vextrel::service

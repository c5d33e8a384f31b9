// The facecam rectangle's text and journal forms.

#include "vextrel_client/facecam_rect.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

namespace vextrel {
namespace {

// How far the rounded text form may reach past the canvas's edge.
constexpr double EDGE_SLACK = 1e-5;

// The test of the first character turns away "-1", "inf" and "nan", which from_chars would read as
// numbers. It comes after the check for empty text because it looks at text[0].
std::optional<double> plain_number(std::string_view text) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
    return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // A number followed by anything else, such as "0.5 ", stops short of the end and is refused.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// to_chars ignores the locale, so the decimal point can't turn into the comma that separates the
// numbers.
void append_number(std::string& out, double value) {
  char buffer[32];
  auto [ptr, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  if (ec != std::errc()) return;  // cannot happen for 6 digits in 32 characters
  out.append(buffer, ptr);
}

}  // namespace

bool valid_facecam(const FacecamRect& r) {
  for (double v : {r.x, r.y, r.width, r.height})
    if (!std::isfinite(v)) return false;
  // The slack is needed because each number is rounded on its own: 29/30 and 1/30 become 0.966667
  // and 0.0333333, which add up to 1.0000003.
  return r.x >= 0 && r.y >= 0 && r.x <= 1 && r.y <= 1 && r.width > 0 && r.height > 0 &&
         r.x + r.width <= 1 + EDGE_SLACK && r.y + r.height <= 1 + EDGE_SLACK;
}

std::string facecam_text(const FacecamRect& r) {
  std::string out;
  append_number(out, r.x);
  out += ',';
  append_number(out, r.y);
  out += ',';
  append_number(out, r.width);
  out += ',';
  append_number(out, r.height);
  return out;
}

std::optional<FacecamRect> parse_facecam(std::string_view text) {
  double values[4];
  for (int i = 0; i < 4; ++i) {
    // The last pass looks for no comma and takes all that is left, so a fifth number leaves "1,1"
    // for plain_number, which refuses it.
    const std::size_t comma = i < 3 ? text.find(',') : std::string_view::npos;
    if (i < 3 && comma == std::string_view::npos) return std::nullopt;
    auto value = plain_number(text.substr(0, comma));
    if (!value) return std::nullopt;
    values[i] = *value;
    if (i < 3) text.remove_prefix(comma + 1);
  }
  FacecamRect rect{values[0], values[1], values[2], values[3]};
  if (!valid_facecam(rect)) return std::nullopt;
  return rect;
}

// The doubles go in as they are, without the six-digit rounding of facecam_text.
Json facecam_json(const FacecamRect& r) {
  Json out = Json::object();
  out["x"] = r.x;
  out["y"] = r.y;
  out["width"] = r.width;
  out["height"] = r.height;
  return out;
}

std::optional<FacecamRect> facecam_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  double numbers[4];
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = value.find(keys[i]);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    numbers[i] = it->get<double>();
  }
  FacecamRect rect{numbers[0], numbers[1], numbers[2], numbers[3]};
  if (!valid_facecam(rect)) return std::nullopt;
  return rect;
}

}  // namespace vextrel

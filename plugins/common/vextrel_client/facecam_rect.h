// The facecam's rectangle as a clip carries it to the service: where the webcam shows on the
// canvas, in fractions of the canvas's width and height. One text form (the upload's
// "facecam" query value and the headless --facecam option) and one journal form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vextrel_client/json_out.h"

namespace vextrel {

struct FacecamRect {
  double x = 0, y = 0;           // the top left corner
  double width = 0, height = 0;  // the size
};

// Whether the four numbers are a rectangle on the canvas: all finite, x and y in [0, 1],
// width and height above 0, and x + width, y + height no more than 1 (give or take the
// rounding of the text form, 1e-5).
bool valid_facecam(const FacecamRect& rect);

// "X,Y,W,H": each number with at most 6 significant digits, "." as the decimal point
// whatever the locale ("0.75,0.0333333,0.25,0.3").
std::string facecam_text(const FacecamRect& rect);

// Reads "X,Y,W,H": four plain decimal numbers (digits with an optional "." and fraction, an
// exponent allowed; no sign, no spaces) separated by single commas, that make a valid
// rectangle. Nothing otherwise.
std::optional<FacecamRect> parse_facecam(std::string_view text);

// The journal form: {"x", "y", "width", "height"} as numbers.
Json facecam_json(const FacecamRect& rect);
// The rectangle of a journal form; nothing when it is not an object with four numbers that
// make a valid rectangle.
std::optional<FacecamRect> facecam_from_json(const Json& value);

}  // namespace vextrel

// Where a streamer's facecam sits on the frame, as a client sends it with an upload, and
// which layout a clip is therefore made with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vextrel::service {

// A rectangle in fractions of the source frame: its left, top, width and height.
struct FacecamBox {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// "X,Y,W,H" as four plain decimal fractions ("0.75", ".5", "1"): 0 <= X, Y; W, H > 0;
// X + W <= 1 and Y + H <= 1, give or take 1e-6 (such a box is moved to end at the edge).
// Nothing for any other text.
std::optional<FacecamBox> parse_facecam(std::string_view text);

// What a refused `facecam` value is told: the rule above in a sentence for the client.
std::string facecam_refusal(std::string_view text);

// The note of a clip asked for the facecam layout without a facecam position.
inline constexpr std::string_view NO_FACECAM_NOTE = "no facecam position was sent; made with blur";

// The layout a clip asked for as `layout` is made with, and why it differs (empty when it
// does not): "facecam" without a box is made with "blur".
struct MadeLayout {
  std::string layout;
  std::string note;
};
MadeLayout made_layout(const std::string& layout, const std::optional<FacecamBox>& box);

}  // namespace vextrel::service

// What an account can choose from: layouts, styles and the fonts installed on
// this machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel::service {

// "blur": the whole picture over a blurred, cropped copy of itself.
// "crop": the picture scaled to fill the frame, its sides cut off.
// "fit":  the whole picture on black bars.
// "facecam": the facecam's rectangle (sent with the upload) in a band at the top, the
//          picture filling the rest below it; "blur" when no rectangle was sent.
inline const std::vector<std::string> LAYOUTS = {"blur", "crop", "fit", "facecam"};
// "plain": the picture only. "title": a title burned in with the chosen font.
inline const std::vector<std::string> STYLES = {"plain", "title"};

inline constexpr std::string_view DEFAULT_LAYOUT = "blur";
inline constexpr std::string_view DEFAULT_STYLE = "plain";
inline constexpr std::string_view PREFERRED_FONT = "DejaVu Sans";

struct Font {
  std::string family;          // the name shown and sent by clients
  std::filesystem::path file;  // the font file FFmpeg draws with
};

class FontCatalog {
 public:
  FontCatalog() = default;
  explicit FontCatalog(std::vector<Font> fonts);

  // The installed fonts as fontconfig lists them (fc-list); without fontconfig
  // (as on Windows), the fonts in the system's font folders (font_dirs()),
  // named as by_font_names() names them.
  static FontCatalog installed();
  // The .ttf, .otf and .ttc files under `folders`, each family named after its file.
  static FontCatalog scan(const std::vector<std::filesystem::path>& folders);
  // The .ttf, .otf and .ttc files under `folders`, each family named as its
  // fonts name it (after its file when a font names none); of a family's files
  // the regular style is taken, as from fc-list.
  static FontCatalog by_font_names(const std::vector<std::filesystem::path>& folders);

  const std::vector<Font>& fonts() const { return fonts_; }
  std::vector<std::string> families() const;
  // The font with this family name, compared without regard to case.
  std::optional<Font> find(std::string_view family) const;
  // "DejaVu Sans" when installed, else the first font, else empty.
  std::string default_family() const;

 private:
  std::vector<Font> fonts_;  // sorted by family, one entry per family
};

// The entry of `choices` equal to `value` without regard to case, or nothing.
std::optional<std::string> pick(const std::vector<std::string>& choices, std::string_view value);

}  // namespace vextrel::service

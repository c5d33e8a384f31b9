// The names a font file gives itself: its family and style, as the 'name' table of a
// TrueType or OpenType font (or of the first font of a collection) holds them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vextrel::service {

struct FontName {
  std::string family;  // "DejaVu Sans": the typographic family, else the font family
  std::string style;   // "Book", "Bold": the typographic subfamily, else the subfamily
};

// The names in the font data `bytes` (.ttf, .otf or .ttc). English names come first, then
// any other Unicode name. Nothing when the data is no font or names no family.
std::optional<FontName> font_name(std::string_view bytes);

// font_name() of the file at `file`; nothing when it cannot be read.
std::optional<FontName> read_font_name(const std::filesystem::path& file);

}  // namespace vextrel::service

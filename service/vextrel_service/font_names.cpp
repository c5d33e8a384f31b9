/*
 * Reads a font's family and style from the "name" table of a TrueType or OpenType file.
 * read_font_name loads the file and font_name walks the bytes: collection header, table directory,
 * name table, then each name record, whose text is converted to UTF-8. Several records may carry
 * the same name in different languages and encodings, so each is ranked and the best is kept. The
 * numbers are big-endian and go through u16 and u32.
 */
#include "vextrel_service/font_names.h"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace vextrel::service {
namespace {

// Font files larger than this are not read (the biggest CJK collections are about 100 MB).
constexpr std::uintmax_t MAX_FONT_BYTES = 256ull * 1024 * 1024;

// A read that would pass the end gives 0 instead, so callers must treat 0 as possibly missing.
std::uint32_t u16(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return (u16(b, at) << 16) | u16(b, at + 2);
}

// U+00E9, for example, takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 big-endian text as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16be_to_utf8(std::string_view b) {
  std::string out;
  // The bound drops an odd last byte, which can't form a UTF-16 unit.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t c = u16(b, i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size()) {
      const std::uint32_t low = u16(b, i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        // Only the high half is replaced; i stays put, so the unit after it is decoded in its own
        // right.
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      // Reached by a low half with no high half before it, and by a high half at the end of the
      // text.
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// Mac Roman text: its ASCII part as it is, anything else as U+FFFD.
std::string roman_to_utf8(std::string_view b) {
  std::string out;
  for (char c : b) {
    if (static_cast<unsigned char>(c) < 0x80)
      out += c;
    else
      append_utf8(out, 0xFFFD);
  }
  return out;
}

// The name found so far for one name id, and how well it suits: lower is better.
struct Best {
  // Higher than any rank font_name gives (0 to 4), so the first non-empty text is always taken.
  int rank = 1000;
  std::string text;
};

}  // namespace

std::optional<FontName> font_name(std::string_view b) {
  std::size_t font = 0;
  if (b.substr(0, 4) == "ttcf") {
    if (u32(b, 8) == 0) return std::nullopt;
    // A collection lists the offsets of its fonts from byte 12; only the first font is used to
    // name the file.
    font = u32(b, 12);
  }
  const std::uint32_t version = u32(b, font);
  if (version != 0x00010000 && b.substr(font, 4) != "OTTO" && b.substr(font, 4) != "true")
    return std::nullopt;
  const std::uint32_t tables = u16(b, font + 4);
  std::size_t name_table = 0;
  std::size_t name_length = 0;
  for (std::uint32_t t = 0; t < tables; ++t) {
    // Directory records of 16 bytes follow a 12-byte header, so the third one (t = 2) starts at
    // font + 44.
    const std::size_t record = font + 12 + 16 * static_cast<std::size_t>(t);
    if (record + 16 > b.size()) return std::nullopt;
    if (b.substr(record, 4) == "name") {
      // Table offsets count from the start of the file, even inside a collection, so font is not
      // added.
      name_table = u32(b, record + 8);
      name_length = u32(b, record + 12);
      break;
    }
  }
  // Zero means the directory had no "name" entry. The bounds test must come before the substr
  // below, which would otherwise cut the table short silently.
  if (name_table == 0 || name_table + name_length > b.size()) return std::nullopt;
  const std::string_view table = b.substr(name_table, name_length);
  const std::uint32_t count = u16(table, 2);
  const std::size_t strings = u16(table, 4);

  Best family, typographic_family, style, typographic_style;
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::size_t rec = 6 + 12 * static_cast<std::size_t>(r);
    // A table that ends early stops the loop, but names found up to here still count.
    if (rec + 12 > table.size()) break;
    const std::uint32_t platform = u16(table, rec), encoding = u16(table, rec + 2),
                        language = u16(table, rec + 4), id = u16(table, rec + 6),
                        length = u16(table, rec + 8), offset = u16(table, rec + 10);
    // Ids 1 and 2 are the older family and style names, 16 and 17 the typographic ones; other ids
    // are skipped.
    Best* slot = id == 1    ? &family
                 : id == 2  ? &style
                 : id == 16 ? &typographic_family
                 : id == 17 ? &typographic_style
                            : nullptr;
    if (!slot || strings + offset + length > table.size()) continue;
    const std::string_view raw = table.substr(strings + offset, length);
    int rank;
    std::string text;
    if (platform == 3 && (encoding == 1 || encoding == 10)) {
      // US English Windows names rank best at 0, then the Unicode platform at 1 and English Mac
      // Roman at 2. Other languages get 3 or 4 and serve only when nothing better exists.
      rank = language == 0x0409 ? 0 : 3;
      text = utf16be_to_utf8(raw);
    } else if (platform == 0) {
      rank = 1;
      text = utf16be_to_utf8(raw);
    } else if (platform == 1 && encoding == 0) {
      rank = language == 0 ? 2 : 4;
      text = roman_to_utf8(raw);
    } else {
      continue;
    }
    // The strict comparison keeps the earlier of two records with equal rank.
    if (!text.empty() && rank < slot->rank) *slot = Best{rank, std::move(text)};
  }
  FontName out;
  // Typographic names gather all weights under one family: a font with the older name "Example
  // Light" and style "Regular" may have "Example" and "Light" here, so it isn't taken for the
  // family's regular file.
  out.family = typographic_family.text.empty() ? family.text : typographic_family.text;
  out.style = typographic_style.text.empty() ? style.text : typographic_style.text;
  if (out.family.empty()) return std::nullopt;
  return out;
}

std::optional<FontName> read_font_name(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // The size is checked before the whole file is read into memory; a file too large counts as
  // having no name.
  if (ec || size > MAX_FONT_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return font_name(bytes);
}

}  // namespace vextrel::service

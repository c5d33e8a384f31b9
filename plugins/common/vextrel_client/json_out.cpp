/*
 * Turns a Json value into text by walking it recursively, and parses text back through the
 * library. Both dump functions feed the same recursive writer, which appends to one output string
 * and takes a negative indent as the sign for the single-line form. Strings and keys are decoded
 * to code points and escaped here, while numbers, booleans and null are left to the library's own
 * dump.
 */
#include "vextrel_client/json_out.h"

#include <cstdint>

#include "vextrel_client/unicode.h"

namespace vextrel {
namespace {

void put_escape(std::string& out, uint32_t unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  // Takes four bits at a time from the top, so there are always four digits: 0x1F gives 001f. Bits
  // above the low 16 would be lost, so larger code points must be split before they get here.
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

void write_string(std::string& out, const std::string& text) {
  out += '"';
  for (char32_t cp : decode_utf8(text)) {
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      default:
        if (cp < 0x20) {
          put_escape(out, cp);
        } else if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          put_escape(out, cp);
        } else {
          // Splits the code point into a surrogate pair of ten bits each: U+1F600 leaves v =
          // 0xF600, whose upper bits (0x3D) give d83d and lower bits (0x200) give de00.
          uint32_t v = cp - 0x10000;
          put_escape(out, 0xD800 + (v >> 10));
          put_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& v, int indent, std::string_view eol, int depth) {
  auto newline = [&](int level) {
    out += eol;
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
  };
  const bool pretty = indent >= 0;
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // In the indented form the line end follows the comma directly, so a space here would
        // trail on every line.
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(depth + 1);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), indent, eol, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(depth + 1);
        write_value(out, item, indent, eol, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    default:
      // null, booleans and numbers: the library's own output already matches
      // (shortest round-trip form, floats keep ".0").
      out += v.dump();
      return;
  }
}

}  // namespace

std::string dump_line(const Json& value) {
  std::string out;
  write_value(out, value, -1, "", 0);
  return out;
}

std::string dump_indented(const Json& value, int indent, std::string_view eol) {
  std::string out;
  // A negative indent would switch the writer to its single-line form, so it is raised to 0, which
  // still breaks lines but adds no spaces.
  write_value(out, value, indent < 0 ? 0 : indent, eol, 0);
  return out;
}

Json parse_json(std::string_view text) {
  return Json::parse(text.begin(), text.end());
}

Json parse_json_or_discarded(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace vextrel

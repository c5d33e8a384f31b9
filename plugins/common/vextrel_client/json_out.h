// The one JSON writer for every file and line this program produces.
//
// Every format we write uses ", " between items and ": " after keys, writes every
// non-ASCII character as a \u escape (surrogate pairs above U+FFFF) and keeps the
// key order of the value. Floating-point numbers keep their fraction (60.0).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vextrel_platform/line_end.h"

namespace vextrel {

using Json = nlohmann::ordered_json;

// One line, no line end: {"a": 1, "b": [1, 2]}
std::string dump_line(const Json& value);

// Indented by `indent` spaces per level, lines ended by `eol`, no line end after
// the last closing bracket. Empty containers stay "{}" and "[]".
std::string dump_indented(const Json& value, int indent, std::string_view eol = "\n");

// Parses JSON text keeping key order; throws nlohmann::json::exception on bad input.
Json parse_json(std::string_view text);

// Parses JSON text; gives a discarded value (is_discarded()) instead of throwing.
Json parse_json_or_discarded(std::string_view text);

}  // namespace vextrel

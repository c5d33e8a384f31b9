/*
 * Small parsers for what arrives in a request: header text, counts, and URL-encoded fields from
 * the query or the body. parse_form() splits first and decodes afterwards, and query_of() and
 * form_of() both go through it, so the same rules hold for links and posts. Malformed input does
 * not throw: it gives an empty value, stays as typed or is reported in the result.
 */
#include "vextrel_service/request_fields.h"

namespace vextrel::service {

// Changes only ASCII letters, whatever the locale, so bytes of UTF-8 text stay intact.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::optional<std::uint64_t> parse_count(const std::string& text) {
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop needs no overflow check.
  // Leading zeros count towards the limit.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares the trimmed text, not the numbers, so "5" and "05" disagree. With one header or none
// there is nothing to compare.
bool content_lengths_disagree(const httplib::Request& req) {
  const std::size_t count = req.get_header_value_count("Content-Length");
  const std::string first = trim(req.get_header_value("Content-Length", 0));
  for (std::size_t i = 1; i < count; ++i)
    if (trim(req.get_header_value("Content-Length", i)) != first) return true;
  return false;
}

namespace {

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An incomplete or invalid escape such as "%4" or
      // "%zz" is kept as typed.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Form parse_form(std::string_view text) {
  Form form;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    // Splitting before decoding keeps an encoded "%26" inside its value instead of ending the pair
    // there.
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      form.emplace(form_decode(pair.substr(0, eq)),
                   eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return form;
}

Form query_of(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? Form() : parse_form(std::string_view(req.target).substr(q + 1));
}

Form form_of(const httplib::Request& req) {
  return parse_form(req.body);
}

// A missing field and an empty one look the same here; use count() where the difference matters.
std::string field(const Form& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

}  // namespace vextrel::service

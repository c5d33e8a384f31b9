// The parts of a request the routes read: header values, counts, the query and the fields
// of a form, each as the service understands them.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vextrel::service {

// `s` with A-Z made a-z (nothing else changes).
std::string lower(std::string s);
// `s` without the spaces and tabs at its ends.
std::string trim(const std::string& s);

// A count written as 1 to 18 decimal digits and nothing else.
std::optional<std::uint64_t> parse_count(const std::string& text);
// The value of a hex digit (either case), or -1.
int hex_value(char c);

// True when a request carries Content-Length more than once with different values: which
// one frames the body would be a guess.
bool content_lengths_disagree(const httplib::Request& req);

// Form fields as they came, in order of their names; a name may come more than once.
using Form = std::multimap<std::string, std::string>;

// Form encoding as browsers and our client write it: pairs joined by "&", "+" a space,
// "%XX" a byte. A pair without "=" has an empty value; empty pairs are skipped.
Form parse_form(std::string_view text);
// The query of a request target, form-decoded.
Form query_of(const httplib::Request& req);
// The form fields of a urlencoded POST body.
Form form_of(const httplib::Request& req);
// The value of `key` (one of them when it came more than once); empty when it is missing.
std::string field(const Form& form, const std::string& key);

}  // namespace vextrel::service

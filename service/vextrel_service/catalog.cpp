/*
 * Builds the list of fonts an account can choose from and looks up choices without regard to case.
 * installed() asks fc-list first and turns to by_font_names() when that yields no fonts; both keep
 * one best file per family. The public constructor then does the final sorting and removal of
 * duplicates, which find(), families() and default_family() rely on.
 */
#include "vextrel_service/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "vextrel_platform/folders.h"
#include "vextrel_platform/path_text.h"
#include "vextrel_platform/process.h"
#include "vextrel_service/font_names.h"

namespace vextrel::service {
namespace {

// Only ASCII letters change; the bytes of other UTF-8 characters pass through, so names that
// differ in the case of an accented letter count as different.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_font_file(const std::filesystem::path& p) {
  auto ext = lower(p.extension().string());
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc";
}

// How well a style name suits body text: lower is better.
int style_rank(std::string_view style) {
  std::string s = lower(style);
  for (std::string_view plain : {"regular", "book", "normal", "roman", "medium"})
    if (s == plain) return 0;
  return 1;
}

// One file competing to stand for its family: the lower rank wins, and equal ranks go to the path
// that sorts first, so the result doesn't depend on listing order.
struct Candidate {
  int rank;
  std::string file;
};

}  // namespace

FontCatalog::FontCatalog(std::vector<Font> fonts) {
  std::map<std::string, Font> by_family;  // keyed by lower-case family
  // emplace leaves an existing key alone, so of families that differ only in case the first in the
  // input stays. The map's order then gives the sorting by lower-case name.
  for (auto& f : fonts) by_family.emplace(lower(f.family), std::move(f));
  for (auto& [key, font] : by_family) fonts_.push_back(std::move(font));
}

FontCatalog FontCatalog::installed() {
  std::vector<Font> fonts;
  try {
    ProcessOptions options;
    options.timeout = 30;
    auto result =
        run_process({"fc-list", "--format", "%{family[0]}\t%{style[0]}\t%{file}\n"}, options);
    if (result.exit_code == 0) {
      std::map<std::string, Candidate> best;  // family -> best file so far
      std::istringstream lines(result.out);
      std::string line;
      while (std::getline(lines, line)) {
        auto a = line.find('\t');
        // A line needs two tabs to count. "DejaVu Sans", "Book" and "/f/DejaVuSans.ttf" split at a
        // and b; with no first tab, b takes npos as well and the line is skipped.
        auto b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        std::string family = line.substr(0, a);
        std::string style = line.substr(a + 1, b - a - 1);
        std::string file = line.substr(b + 1);
        if (family.empty() || !is_font_file(file)) continue;
        Candidate c{style_rank(style), file};
        auto it = best.find(family);
        // "Book" ranks 0 and replaces a "Bold" seen earlier with rank 1; a later "Oblique", also
        // rank 1, can't displace it.
        if (it == best.end() || c.rank < it->second.rank ||
            (c.rank == it->second.rank && c.file < it->second.file))
          best[family] = c;
      }
      for (auto& [family, c] : best) fonts.push_back(Font{family, c.file});
    }
  } catch (const std::exception&) {
    // No fontconfig: fall back to the folders below.
  }
  // A nonzero exit code or a list without usable font files leads to the folders too, not just an
  // exception from run_process.
  if (!fonts.empty()) return FontCatalog(std::move(fonts));

  std::vector<std::filesystem::path> folders;
  for (const auto& folder : font_dirs()) folders.push_back(utf8_path(folder));
  return by_font_names(folders);
}

// Groups files by lower-case family but keeps the winning file's own spelling for display.
FontCatalog FontCatalog::by_font_names(const std::vector<std::filesystem::path>& folders) {
  std::map<std::string, std::pair<Candidate, std::string>> best;  // lower-case family -> file
  for (const auto& folder : folders) {
    std::error_code ec;
    // With the error_code overloads a missing or unreadable folder ends its loop without throwing,
    // and the next folder is still searched.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || !is_font_file(it->path())) continue;
      auto name = read_font_name(it->path());
      const std::string family = name ? name->family : path_utf8(it->path().stem());
      // A file whose name can't be read has no style and ranks 1, so it loses to a regular file of
      // the same family.
      Candidate c{style_rank(name ? name->style : ""), path_utf8(it->path())};
      auto found = best.find(lower(family));
      if (found == best.end() || c.rank < found->second.first.rank ||
          (c.rank == found->second.first.rank && c.file < found->second.first.file))
        best[lower(family)] = {c, family};
    }
  }
  std::vector<Font> fonts;
  for (auto& [key, entry] : best) fonts.push_back(Font{entry.second, utf8_path(entry.first.file)});
  return FontCatalog(std::move(fonts));
}

FontCatalog FontCatalog::scan(const std::vector<std::filesystem::path>& folders) {
  std::vector<Font> fonts;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && is_font_file(it->path()))
        fonts.push_back(Font{it->path().stem().string(), it->path()});
    }
  }
  // Directory order is unspecified. Sorting by path first settles which file the constructor keeps
  // when two share a stem.
  std::sort(fonts.begin(), fonts.end(),
            [](const Font& a, const Font& b) { return a.file < b.file; });
  return FontCatalog(std::move(fonts));
}

std::vector<std::string> FontCatalog::families() const {
  std::vector<std::string> out;
  for (const auto& f : fonts_) out.push_back(f.family);
  return out;
}

std::optional<Font> FontCatalog::find(std::string_view family) const {
  std::string key = lower(family);
  for (const auto& f : fonts_)
    if (lower(f.family) == key) return f;
  return std::nullopt;
}

// Returns the catalog's own spelling of the preferred family. Otherwise the first font is the
// first by lower-case name, and an empty catalog gives an empty string.
std::string FontCatalog::default_family() const {
  if (auto f = find(PREFERRED_FONT)) return f->family;
  return fonts_.empty() ? std::string() : fonts_.front().family;
}

// Returns the listed spelling, not the caller's: "Crop" against LAYOUTS gives "crop", so later
// exact comparisons work.
std::optional<std::string> pick(const std::vector<std::string>& choices, std::string_view value) {
  std::string key = lower(value);
  for (const auto& c : choices)
    if (lower(c) == key) return c;
  return std::nullopt;
}

}  // namespace vextrel::service

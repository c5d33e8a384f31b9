// A scratch folder of its own for a fuzz target, under TMPDIR (scripts/fuzz
// points TMPDIR at a memory-backed folder that it removes afterwards).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vextrel-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

inline void put(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzz

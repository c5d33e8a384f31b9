// Writes the tray icon (tray_icon_rgba) as a PNG file of any size, for the icon theme.
//
//   vextrel-icon-png SIZE FILE
//
// Each pixel of the result covers a square of the 64x64 design and takes the average of that
// square (alpha-weighted), so 128 and 256 repeat the design's pixels and smaller sizes blend
// them.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "vextrel_desktop/tray_menu.h"

namespace {

using vextrel::desktop::ICON_SIZE;

std::vector<unsigned char> scaled(const std::vector<unsigned char>& design, int size) {
  constexpr int SAMPLES = 16;  // per side of an output pixel
  std::vector<unsigned char> out;
  out.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < SAMPLES; ++sy)
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const int px = static_cast<int>((x + (sx + 0.5) / SAMPLES) * ICON_SIZE / size);
          const int py = static_cast<int>((y + (sy + 0.5) / SAMPLES) * ICON_SIZE / size);
          const unsigned char* p = &design[(static_cast<std::size_t>(py) * ICON_SIZE + px) * 4];
          const double alpha = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) sum[c] += p[c] * alpha;
          sum[3] += alpha;
        }
      const double alpha = sum[3] / (SAMPLES * SAMPLES);
      for (int c = 0; c < 3; ++c)
        out.push_back(sum[3] > 0 ? static_cast<unsigned char>(sum[c] / sum[3] + 0.5) : 0);
      out.push_back(static_cast<unsigned char>(alpha * 255 + 0.5));
    }
  return out;
}

void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An 8-bit RGBA PNG, filter "none" on every row.
std::string encode_png(const std::vector<unsigned char>& rgba, int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]),
               static_cast<std::size_t>(size) * 4);
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK)
    throw std::runtime_error("cannot compress the image");
  packed.resize(packed_size);

  std::string header;
  put32(header, static_cast<std::uint32_t>(size));
  put32(header, static_cast<std::uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vextrel-icon-png SIZE FILE\n";
    return 2;
  }
  const int size = std::atoi(argv[1]);
  if (size < 1 || size > 1024) {
    std::cerr << "vextrel-icon-png: the size must be 1 to 1024\n";
    return 2;
  }
  try {
    const std::string png = encode_png(scaled(vextrel::desktop::tray_icon_rgba(), size), size);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << png;
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "vextrel-icon-png: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

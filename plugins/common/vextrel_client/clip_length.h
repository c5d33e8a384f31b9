// How long a clip may be, in whole seconds: the one rule the settings, the menus, the
// headless command and both plugins share. Header only, so that the OBS plugin's core can use
// it without linking the client.
#pragma once

#include <algorithm>
#include <array>

namespace vextrel {

// The lengths the menus offer, in their order.
inline constexpr std::array<int, 4> CLIP_LENGTHS{30, 60, 90, 120};

// A user's clip length: any whole number in this range.
inline constexpr int MIN_CLIP_SECONDS = 30;
inline constexpr int MAX_CLIP_SECONDS = 120;

// A plugin may ask the headless command for clips as short as this.
inline constexpr int MIN_PLUGIN_CLIP_SECONDS = 10;

// The length a user may choose: `seconds` clamped to MIN_CLIP_SECONDS … MAX_CLIP_SECONDS.
constexpr int clamp_clip_seconds(int seconds) {
  return std::clamp(seconds, MIN_CLIP_SECONDS, MAX_CLIP_SECONDS);
}

// The length a plugin's request keeps: clamped to MIN_PLUGIN_CLIP_SECONDS … MAX_CLIP_SECONDS.
constexpr int clamp_plugin_clip_seconds(int seconds) {
  return std::clamp(seconds, MIN_PLUGIN_CLIP_SECONDS, MAX_CLIP_SECONDS);
}

// The offered length nearest to `seconds` (the shorter one on a tie).
constexpr int nearest_clip_length(int seconds) {
  int best = CLIP_LENGTHS.front();
  for (int length : CLIP_LENGTHS) {
    const int gap = length > seconds ? length - seconds : seconds - length;
    const int best_gap = best > seconds ? best - seconds : seconds - best;
    if (gap < best_gap) best = length;
  }
  return best;
}

}  // namespace vextrel

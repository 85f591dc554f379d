#pragma once

// Pictures of what the X display shows, for tests that look at a real window.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrova::testing {

// The box `x, y, width, height` of the X display this process uses (DISPLAY), as a PNG file: what
// the screen shows there, the window and whatever lies over it; the part of the box off the
// screen is left out. False when there is no display to read or the box is not on it.
bool capture_display(int x, int y, int width, int height, const std::filesystem::path& file);

// The screen's pixels in the box, as RGBA rows (alpha 255); empty when they cannot be read (no
// display, or a box not wholly on the screen).
std::vector<std::uint8_t> capture_screen(int x, int y, int width, int height);

}  // namespace kestrova::testing

#pragma once

// A picture of what the X display shows, for tests that look at a real window.

#include <filesystem>

namespace kestrova::testing {

// The box `x, y, width, height` of the X display this process uses (DISPLAY), as a PNG file: what
// the screen shows there, the window and whatever lies over it; the part of the box off the
// screen is left out. False when there is no display to read or the box is not on it.
bool capture_display(int x, int y, int width, int height, const std::filesystem::path& file);

}  // namespace kestrova::testing

#pragma once

// Pictures on the desktop clipboard, through X11 selections (CLIPBOARD, with TARGETS and
// image/png; large transfers in INCR steps). Reads open a connection of their own for each call;
// the picture written last is served by one process-wide owner (its own connection and thread)
// for as long as the program runs or until another program takes the clipboard.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/handoffs/picture.h"

namespace kestrova::desktop {

// The clipboard's picture shrunk like every picture the page receives; nothing when the
// clipboard holds no picture (or is empty, or holds only text).
[[nodiscard]] std::expected<std::optional<Payload>, std::string> read_clipboard_image();

// Puts the picture in `bytes` (PNG or JPEG) on the clipboard, offered as image/png.
[[nodiscard]] std::expected<void, std::string> write_clipboard_image(std::string_view bytes);

// The first step of reading, apart from the shrink: the picture as width, height and RGBA
// bytes. Failure when the bytes are fewer than width × height × 4.
[[nodiscard]] std::expected<Payload, std::string> shrink_clipboard_rgba(uint32_t width,
                                                                        uint32_t height,
                                                                        std::string_view rgba);

}  // namespace kestrova::desktop

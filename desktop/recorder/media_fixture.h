#pragma once

// Shared by the media tests: a stand-in screen source and a reader of finished files.

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "desktop/recorder/pipeline.h"

namespace kestrova::desktop::recorder {

// A live test picture of the given size in place of the PipeWire source.
inline void use_test_source(int width, int height) {
    set_source_for_tests(fmt::format(
        "videotestsrc name=src is-live=true pattern=ball ! video/x-raw,width={},height={}", width,
        height));
}

// No sound server can be reached, whatever the machine runs.
inline void without_sound_server() {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/kestrova-test/pulse", 1);
}

// What gst-discoverer-1.0 says of a file.
inline std::string discover(const std::filesystem::path& file) {
    const std::string command = fmt::format("gst-discoverer-1.0 '{}' 2>&1", file.string());
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buf{};
        size_t n = 0;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        ::pclose(p);
    }
    return out;
}

}  // namespace kestrova::desktop::recorder

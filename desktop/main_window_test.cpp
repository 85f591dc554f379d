/*
 * Checks the parts of the main window that need no display: the script text, the window options
 * and the permission rule. The WebKit handlers and setup are not exercised here.
 */
#include "desktop/main_window.h"

#include <gtest/gtest.h>

namespace kestrova::desktop {
namespace {

TEST(MainWindow, InitializationScript) {
    EXPECT_EQ(initialization_script(41234),
              "window.__KESTROVA_API_BASE__ = 'http://localhost:41234';");
    EXPECT_EQ(initialization_script(std::nullopt), "");
    // The options are plain data, so they can be checked without creating a window.
    const auto o = main_window_options("");
    EXPECT_EQ(o.label, "main");
    EXPECT_EQ(o.title, "Kestrova Rozoda");
    EXPECT_EQ(o.width, 1200);
    EXPECT_EQ(o.height, 700);
    EXPECT_EQ(o.min_size, (std::pair<int, int>{800, 560}));
    EXPECT_TRUE(o.maximized && o.centered && o.transparent && o.resizable);
    EXPECT_FALSE(o.decorations);
    EXPECT_EQ(o.initialization_script, "");  // added even when empty
}

TEST(MainWindow, MicrophoneRule) {
    struct Case {
        bool media, audio, video;
        PermissionDecision want;
    };
    // The second row has audio set without a media request, which shows that the request's kind is
    // tested before its devices.
    for (const Case& c :
         std::initializer_list<Case>{{false, false, false, PermissionDecision::NotHandled},
                                     {false, true, false, PermissionDecision::NotHandled},
                                     {true, true, false, PermissionDecision::Allow},
                                     {true, false, true, PermissionDecision::Deny},
                                     {true, true, true, PermissionDecision::Deny},
                                     {true, false, false, PermissionDecision::Deny}}) {
        // The flags are printed as digits on failure, so 101 means a media request for video
        // alone.
        EXPECT_EQ(decide_permission(c.media, c.audio, c.video), c.want)
            << c.media << c.audio << c.video;
    }
}

}  // namespace
}  // namespace kestrova::desktop

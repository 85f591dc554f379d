// The parent handle of a real window on an X11 display (the test runs under a virtual one).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/recorder/parent.h"

// X11's headers define names such as None and Bool that clash with the test framework's.
#include <gdk/gdkx.h>

namespace kestrova::desktop::recorder {
namespace {

TEST(ParentWindow, X11HandleIsTheWindowsXidInHexadecimal) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window);
    Shell shell;
    shell.run_on_main = [](std::function<void()> step) {
        step();
        return true;
    };
    shell.window = [window] { return GTK_WINDOW(window); };

    auto found = gdk_window(GTK_WINDOW(window));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->second, "GdkX11Window");
    const unsigned long xid = gdk_x11_window_get_xid(found->first);
    g_object_unref(found->first);

    const std::string handle = export_handle(shell);
    EXPECT_EQ(handle, fmt::format("x11:{:x}", xid));
    EXPECT_EQ(handle.find("0x"), std::string::npos);
    // Nothing to give back for an X11 handle.
    int ran = 0;
    Shell counting = shell;
    counting.run_on_main = [&ran](std::function<void()> step) {
        ++ran;
        step();
        return true;
    };
    release(counting, handle);
    EXPECT_EQ(ran, 0);
    // An unrealised window has no GDK window yet: the empty text.
    GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    Shell unrealised = shell;
    unrealised.window = [hidden] { return GTK_WINDOW(hidden); };
    EXPECT_EQ(export_handle(unrealised), "");
    gtk_widget_destroy(hidden);
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace kestrova::desktop::recorder

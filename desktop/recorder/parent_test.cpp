/*
 * Tests the handle code without a display by filling the Gdk table with fakes and passing a null
 * window, which the fakes ignore. For Wayland, export_later stores the callback, slot and destroy
 * function in the global `pending`, and the test then calls them in the order it wants to check. A
 * test using export_later has to call destroy itself, since nothing else frees the slot. The last
 * tests drive export_handle and release through small Shell lambdas.
 */
#include "desktop/recorder/parent.h"

#include <gtest/gtest.h>

namespace kestrova::desktop::recorder {
namespace {

using namespace std::chrono_literals;

// What the fake Wayland export was handed, so the test can play GDK's part afterwards.
struct Pending {
    ExportedCallback callback = nullptr;
    gpointer slot = nullptr;
    GDestroyNotify destroy = nullptr;
    int calls = 0;
};
Pending pending;

gboolean export_later(GdkWindow*, ExportedCallback cb, gpointer slot, GDestroyNotify destroy) {
    // The old count is read before the assignment replaces the struct, so calls keeps adding up
    // within a test.
    pending = Pending{cb, slot, destroy, pending.calls + 1};
    return TRUE;
}
gboolean export_refused(GdkWindow*, ExportedCallback, gpointer, GDestroyNotify) {
    ++pending.calls;
    return FALSE;
}
unsigned long fake_xid(GdkWindow*) {
    return 4095;
}

class ParentSlot : public ::testing::Test {
  protected:
    // `pending` is global, so it is cleared here to keep one test's count and slot out of the
    // next.
    void SetUp() override { pending = Pending{}; }
    std::shared_ptr<HandleChannel> channel = std::make_shared<HandleChannel>();
};

TEST_F(ParentSlot, X11GivesTheXidInLowercaseHexadecimal) {
    Gdk gdk;
    gdk.get_xid = fake_xid;
    export_request(nullptr, "GdkX11Window", gdk, channel);
    // 4095 is fff in hexadecimal, with no 0x prefix. The X11 answer is sent inside export_request,
    // so a zero wait is enough.
    EXPECT_EQ(channel->wait(0ms), "x11:fff");
}

TEST_F(ParentSlot, MissingBackendFunctionsAndOtherBackendsGiveTheEmptyText) {
    const Gdk none;
    // The first two types have a branch but a null function; the third matches no branch. All
    // three must send a text.
    for (std::string_view type : {"GdkX11Window", "GdkWaylandWindow", "GdkBroadwayWindow"}) {
        auto ch = std::make_shared<HandleChannel>();
        export_request(nullptr, type, none, ch);
        EXPECT_EQ(ch->wait(0ms), "") << type;
    }
}

TEST_F(ParentSlot, WaylandAnswerArrivesThroughTheCallback) {
    Gdk gdk;
    gdk.export_handle = export_later;
    export_request(nullptr, "GdkWaylandWindow", gdk, channel);
    ASSERT_EQ(pending.calls, 1);
    ASSERT_EQ(pending.callback, &exported);
    ASSERT_EQ(pending.destroy, &free_slot);
    // Nothing yet: the compositor has not answered.
    EXPECT_EQ(channel->wait(10ms), "");
    pending.callback(nullptr, "abc-123", pending.slot);
    EXPECT_EQ(channel->wait(0ms), "wayland:abc-123");
    // A second callback finds the slot empty; the first text stays.
    pending.callback(nullptr, "other", pending.slot);
    EXPECT_EQ(channel->wait(0ms), "wayland:abc-123");
    // The slot outlives its callback, so it is freed here, after the last use.
    pending.destroy(pending.slot);
}

TEST_F(ParentSlot, WaylandNullOrEmptyHandleGivesTheEmptyText) {
    Gdk gdk;
    gdk.export_handle = export_later;
    for (const char* handle : {static_cast<const char*>(nullptr), ""}) {
        auto ch = std::make_shared<HandleChannel>();
        export_request(nullptr, "GdkWaylandWindow", gdk, ch);
        pending.callback(nullptr, handle, pending.slot);
        // The sender is already taken, so this only frees the slot; the empty text came from the
        // callback.
        pending.destroy(pending.slot);
        EXPECT_EQ(ch->wait(1s), "");
    }
}

TEST_F(ParentSlot, WaylandRefusedExportAnswersAtOnce) {
    Gdk gdk;
    gdk.export_handle = export_refused;
    export_request(nullptr, "GdkWaylandWindow", gdk, channel);
    EXPECT_EQ(pending.calls, 1);
    EXPECT_EQ(channel->wait(0ms), "");
}

TEST_F(ParentSlot, SlotFreedWithoutAnswerClosesTheChannel) {
    Gdk gdk;
    gdk.export_handle = export_later;
    export_request(nullptr, "GdkWaylandWindow", gdk, channel);
    pending.destroy(pending.slot);
    // Closed: the waiting side answers at once rather than after its limit.
    const auto before = std::chrono::steady_clock::now();
    // The bound below is half of this limit, which leaves room for a slow machine while still
    // telling a close from a timeout.
    EXPECT_EQ(channel->wait(60s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

TEST_F(ParentSlot, ExportGivesTheEmptyTextWhenTheShellRefusesOrTheWindowIsUnknown) {
    Shell refusing;
    refusing.run_on_main = [](std::function<void()>) { return false; };
    EXPECT_EQ(export_handle(refusing), "");
    Shell no_window;
    no_window.run_on_main = [](std::function<void()> step) {
        step();
        return true;
    };
    no_window.window = [] { return static_cast<GtkWindow*>(nullptr); };
    EXPECT_EQ(export_handle(no_window), "");
    // A step the shell accepts but never runs: the limit gives the empty text.
    Shell silent;
    // Keeps the step alive but unrun, so the channel is neither answered nor closed and only the
    // limit can end the wait.
    std::function<void()> kept;
    silent.run_on_main = [&kept](std::function<void()> step) {
        kept = std::move(step);
        return true;
    };
    EXPECT_EQ(export_handle(silent, 50ms), "");
}

TEST_F(ParentSlot, ReleaseDoesNothingForOtherHandles) {
    int ran = 0;
    Shell shell;
    shell.run_on_main = [&ran](std::function<void()>) {
        // Counts the request without running the step, so no window is needed.
        ++ran;
        return true;
    };
    release(shell, "");
    release(shell, "x11:fff");
    // Seven characters, one short of the "wayland:" prefix.
    release(shell, "wayland");
    EXPECT_EQ(ran, 0);
    release(shell, "wayland:abc");
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kestrova::desktop::recorder

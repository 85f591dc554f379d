// The chooser's dialog on a virtual display: title, filters, start folder, and both answers.
// Without a desktop portal the native chooser shows GTK's own dialog, which the test finds among
// the toplevel windows and answers as a user would.

#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/handoffs/file_chooser.h"
#include "testing/display_capture.h"
#include "testing/scratch_dir.h"
#include "testing/webdriver.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;

GtkFileChooserDialog* find_dialog() {
    GtkFileChooserDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            found = GTK_FILE_CHOOSER_DIALOG(it->data);
        }
    }
    g_list_free(all);
    return found;
}

// Runs the main loop until `done` holds (or about 20 s pass).
template <class F>
bool spin_until(F done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    return done();
}

class ChooserDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The dialog keeps its settings in memory, not in the user's store: that store is reached
        // over a session bus, which without one is started for the display in use, and goes
        // (with this process) when a test's own display does.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        fs::create_directories(home.path() / "data/in");
        std::ofstream(home.path() / "data/in/a.csv") << "x,y\n";
        std::ofstream(home.path() / "data/in/b.csv") << "x,y\n";
        memo = memory(home.path().string());
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(window);
    }
    void TearDown() override {
        if (window != nullptr) gtk_widget_destroy(window);
    }
    Scratch home;
    std::optional<fs::path> memo;
    GtkWidget* window = nullptr;
};

TEST_F(ChooserDialog, PicksAFileWithTheFilterAndRemembersItsFolder) {
    fs::create_directories(memo->parent_path());
    std::ofstream(*memo) << (home.path() / "data/in").string() << "\n";

    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "CSV files");
    gtk_file_filter_add_mime_type(filter, "text/csv");
    g_object_ref_sink(filter);

    std::optional<std::vector<std::string>> picked;
    bool cancelled = false;
    Request r;
    r.filter = filter;
    r.select = [&](const std::vector<std::string>& paths) { picked = paths; };
    r.cancel = [&] { cancelled = true; };
    show(GTK_WINDOW(window), std::move(r), memo);

    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Open file");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    ASSERT_EQ(g_slist_length(filters), 2u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "CSV files");
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->next->data)), "All files");
    g_slist_free(filters);
    EXPECT_EQ(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog)), filter);
    char* folder = nullptr;
    spin_until([&] {
        g_free(folder);
        folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        return folder != nullptr && (home.path() / "data/in").string() == folder;
    });
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(std::string(folder), (home.path() / "data/in").string());
    g_free(folder);

    const std::string chosen = (home.path() / "data/in/b.csv").string();
    ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str()));
    ASSERT_TRUE(spin_until([&] {
        GSList* sel = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        const bool ready = sel != nullptr;
        g_slist_free_full(sel, g_free);
        return ready;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] { return picked.has_value() || cancelled; }));
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, std::vector<std::string>{chosen});
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(testing::read_file(*memo), (home.path() / "data/in").string());
    g_object_unref(filter);
}

TEST_F(ChooserDialog, APageFilterWithoutANameIsNamedByItsTypes) {
    EXPECT_EQ(filter_name({"image/*"}), "Pictures");
    EXPECT_EQ(filter_name({"image/png", "image/jpeg"}), "Pictures");
    EXPECT_EQ(filter_name({"video/webm"}), "Videos");
    EXPECT_EQ(filter_name({"image/png", "text/csv"}), "Files this page accepts");
    EXPECT_EQ(filter_name({}), "Files this page accepts");

    // As the web view gives it for accept="image/*": types, no name.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_add_mime_type(filter, "image/*");
    g_object_ref_sink(filter);
    bool cancelled = false;
    Request r;
    r.filter = filter;
    r.mime_types = {"image/*"};
    r.select = [](const std::vector<std::string>&) {};
    r.cancel = [&] { cancelled = true; };
    show(GTK_WINDOW(window), std::move(r), memo);
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    ASSERT_EQ(g_slist_length(filters), 2u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Pictures");
    g_slist_free(filters);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return cancelled; }));
    g_object_unref(filter);
}

TEST_F(ChooserDialog, CancelAndSeveralFiles) {
    bool cancelled = false;
    bool picked = false;
    Request r;
    r.multiple = true;
    r.select = [&](const std::vector<std::string>&) { picked = true; };
    r.cancel = [&] { cancelled = true; };
    show(GTK_WINDOW(window), std::move(r), memo);
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Open files");
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    EXPECT_EQ(filters, nullptr);  // no request filter, no filters at all
    g_slist_free(filters);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return cancelled || picked; }));
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(picked);
    EXPECT_FALSE(fs::exists(*memo));  // nothing remembered on cancel
}

// A screen smaller than the dialog's own default size, with no window manager to keep the dialog
// on it: the dialog opens wholly on the screen. Its picture is left in the build folder.
TEST_F(ChooserDialog, OnASmallScreenWithoutAWindowManagerTheDialogFitsTheScreen) {
    testing::VirtualDisplay small;
    std::string error;
    ASSERT_TRUE(small.start(800, 560, error)) << error;
    GdkDisplay* display = gdk_display_open(std::getenv("DISPLAY"));
    ASSERT_NE(display, nullptr);
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_screen(GTK_WINDOW(parent), gdk_display_get_default_screen(display));
    gtk_window_set_default_size(GTK_WINDOW(parent), 800, 560);
    gtk_widget_show(parent);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(parent); }));

    bool cancelled = false;
    Request r;
    r.select = [](const std::vector<std::string>&) {};
    r.cancel = [&] { cancelled = true; };
    show(GTK_WINDOW(parent), std::move(r), memo);
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }));
    EXPECT_EQ(gtk_widget_get_display(GTK_WIDGET(dialog)), display);
    // Where the dialog lies once the toolkit has placed and sized it.
    GdkRectangle box{};
    auto placed = [&] {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(dialog));
        if (w == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(dialog))) return false;
        gdk_window_get_frame_extents(w, &box);
        return box.width > 1 && box.height > 1;
    };
    ASSERT_TRUE(spin_until(placed));
    // Any later resize of the dialog's own comes within a few turns of the loop.
    for (const gint64 until = g_get_monotonic_time() + 500'000; g_get_monotonic_time() < until;) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    ASSERT_TRUE(placed());
    EXPECT_GE(box.x, 0);
    EXPECT_GE(box.y, 0);
    EXPECT_LE(box.x + box.width, 800) << box.width << " wide at x " << box.x;
    EXPECT_LE(box.y + box.height, 560) << box.height << " high at y " << box.y;
    (void)testing::capture_display(0, 0, 800, 560,
                                   testing::artifact_dir() / "file-chooser-800x560.png");

    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return cancelled; }));
    gtk_widget_destroy(parent);
    gdk_display_close(display);
}

}  // namespace
}  // namespace kestrova::desktop

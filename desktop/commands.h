#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/commands/module.h"
#include "desktop/state.h"
#include "platform/shell/ipc.h"

namespace kestrova::desktop {

// The 37 commands of the program, recognised by exact name.
inline constexpr std::array<std::string_view, 37> kCommandNames = {
    "local_token",
    "tasksd_token",
    "update_check",
    "update_install",
    "composer_list_components",
    "composer_list_flows",
    "composer_get_flow",
    "composer_save_flow",
    "composer_delete_flow",
    "composer_autosave_flow",
    "composer_get_autosave",
    "composer_model_sources",
    "composer_new_conversation",
    "composer_run_flow",
    "composer_start_flow_run",
    "composer_stop_flow_run",
    "machine_sample",
    "machine_stop",
    "recorder_supported",
    "recorder_start",
    "recorder_stop",
    "recorder_file_open",
    "recorder_file_append",
    "recorder_file_close",
    "open_external",
    "open_file_bytes",
    "save_download",
    "save_media_image",
    "read_external_file",
    "read_external_bytes",
    "read_clipboard_image",
    "write_clipboard_image",
    "shrink_image_bytes",
    "pixels_hold",
    "pixels_filter",
    "pixels_heal",
    "pixels_release",
};

Runs runs_on(std::string_view command);

// The most bytes the body of a call to `command` may hold: the shell's body cap. Every name has
// one; a name that is no command of the program gets the small cap of plain arguments.
std::uint64_t body_cap(std::string_view command);

// Runs a task command's work somewhere off the main thread.
using TaskSpawner = std::function<void(std::function<void()>)>;
// The async runtime.
TaskSpawner runtime_spawner();

// The invoke handler of the program's commands over the managed state.
platform::shell::InvokeHandler invoke_handler(std::shared_ptr<const ManagedState> state,
                                              TaskSpawner spawn = runtime_spawner());

}  // namespace kestrova::desktop

#include "desktop/startup/run.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "desktop/commands.h"
#include "desktop/composer/state.h"
#include "desktop/config.h"
#include "desktop/main_window.h"
#include "desktop/startup/env_repair.h"
#include "desktop/state.h"
#include "desktop/updater/service.h"
#include "desktop/updater/state.h"
#include "platform/env.h"
#include "platform/result.h"
#include "platform/shell/one_window.h"
#include "platform/uuid.h"

namespace kestrova::desktop {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFatal = 101;

std::string simple_uuid() {
    std::string u = platform::uuid::new_v4();
    std::erase(u, '-');
    return u;
}

// The context is built on a thread of its own with a large stack, and joined at once.
struct ContextJob {
    std::optional<ApplicationContext> context;
    std::string failure;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        auto built = inner(embedded_ui());
        if (built) {
            job->context = std::move(*built);
        } else {
            job->failure = built.error();
        }
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown exception";
    }
    return nullptr;
}

// What a start found of another program open on the same home: the home held by this start, or
// the status this start ends with at once.
struct HomeClaim {
    std::optional<platform::shell::OneWindow> held;
    std::optional<int> exit_status;
};

// One window per home: two would each autosave the canvas over the other's. A second start
// brings the first one's window forward and ends (once its page is back, when it is being loaded
// again after its process ended); one made while the first is closing waits for it to end and
// then opens as usual.
HomeClaim claim_home(const Say& say) {
    using namespace std::chrono_literals;
    using Answer = platform::shell::OneWindow::Answer;
    const auto home = kestrova_home();
    auto claim = platform::shell::OneWindow::claim(home / "desktop");
    if (!claim) {
        say(
            fmt::format("[window] cannot tell whether Kestrova Rozoda is already open on this home "
                        "folder, so this start goes on: {}",
                        claim.error()));
        return {};
    }
    if (claim->holds()) return {std::move(*claim), std::nullopt};
    const std::string startup_id = platform::os::get("DESKTOP_STARTUP_ID").value_or("");
    // Long enough for a window whose page is being loaded again on a busy machine (present_main).
    const Answer answer = claim->ask_to_present(startup_id, 20s);
    if (answer == Answer::Presented) {
        say("[window] Kestrova Rozoda is already open on this home folder: its window was brought "
            "forward");
        return {std::nullopt, 0};
    }
    if (answer == Answer::Hung) {
        say("[window] Kestrova Rozoda is already open on this home folder but its window is not "
            "answering: in that window you can wait for it, reload it with the flow as last "
            "saved, or close it");
        return {std::nullopt, 1};
    }
    if (claim->wait_to_hold(answer == Answer::Closing ? 30s : 1s))
        return {std::move(*claim), std::nullopt};
    say(
        fmt::format("[window] Kestrova Rozoda is already open on this home folder ({}) but its "
                    "window does not answer: close or end that program, then start again",
                    home.string()));
    return {std::nullopt, 1};
}

// Brings the main window forward for a later start: Presented, Hung when its page does not
// answer (the window's word about that is then in front), or Closing once the program is ending.
// A page that is loaded again after its process ended is waited for, and the window is presented
// only once it shows again; a page not back in time leaves the start without an answer, since no
// answer would be true.
platform::shell::OneWindow::Answer present_main(const platform::shell::AppHandle& app,
                                                const std::string& startup_id) {
    using Answer = platform::shell::OneWindow::Answer;
    using namespace std::chrono_literals;
    // Only the step holds the promise: should the loop end before the step runs, the promise
    // goes with it and the answer is that the program is ending.
    auto shown = std::make_shared<std::promise<Answer>>();
    auto future = shown->get_future();
    auto reached = std::make_shared<std::atomic<bool>>(false);
    if (!app.run_on_main([app, startup_id, shown = std::move(shown), reached]() mutable {
            *reached = true;
            app.present_when_shown(
                "main", startup_id, [app, shown = std::move(shown)](bool done) mutable {
                    if (!done) {
                        shown->set_value(Answer::Closing);
                        return;
                    }
                    // Brought forward; whether its page answers is asked
                    // before all is said to be well.
                    app.when_answering("main", [shown](bool answering) {
                        shown->set_value(answering ? Answer::Presented : Answer::Hung);
                    });
                });
        })) {
        return Answer::Closing;
    }
    // A busy main thread presents the window when it comes to it.
    if (future.wait_for(2s) != std::future_status::ready && !*reached) return Answer::Presented;
    // The asking start waits 20 s in all for its answer.
    if (future.wait_for(15s) != std::future_status::ready) return Answer::None;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return Answer::Closing;  // the loop ended before the step ran
    }
}

void guarded(const std::function<void()>& step) {
    if (!step) return;
    try {
        step();
    } catch (...) {
        // The exit goes on whatever a step does.
    }
}

}  // namespace

void connect_updater(updater::UpdaterState& state, const ApplicationContext& context,
                     const platform::shell::AppHandle& app, std::vector<std::string> args,
                     const Say& say) {
    // Recorded once, after the environment repairs; later changes of the environment change
    // neither the AppImage test nor the restart.
    auto record = updater::AppImageRecord::from_environment(std::move(args));
    // What an install killed half-way left (a temporary image beside the AppImage, a folder
    // with the copy kept aside) is cleared once it is an hour old.
    if (record.appimage && !record.appimage->empty()) {
        for (const auto& gone : updater::remove_update_leftovers(
                 *record.appimage, updater::default_aside_candidates(*record.appimage))) {
            say(fmt::format("[updater] removed the leftover {}", gone.string()));
        }
    }
    const nlohmann::json section = context.config.plugins.contains("updater")
                                       ? context.config.plugins["updater"]
                                       : nlohmann::json::object();
    state.configure([&](updater::UpdaterHost& host) {
        host.record = std::move(record);
        host.make_updater =
            [section,
             version = context.config.version]() -> std::expected<updater::Updater, std::string> {
            auto config = updater::read_config(section);
            KESTROVA_FORWARD_ERROR(config);
            // The CA paths come from SSL_CERT_FILE/SSL_CERT_DIR, set once by start-up.
            return updater::Updater::build(std::move(*config), version);
        };
        host.emit_progress = [app](const nlohmann::ordered_json& payload) {
            (void)app.emit("update-progress", payload);
        };
        host.request_restart = [app] { (void)app.request_restart(); };
        host.say = say;
    });
}

void on_exit(SidecarSlots& slots, const ExitHooks& hooks) {
    guarded(hooks.stop_recording);
    guarded(hooks.close_web_recordings);
    stop_sidecars(slots.server, slots.trig, slots.tasksd);
}

std::string make_local_token() {
    return simple_uuid() + simple_uuid();
}

int run(RunOptions options) {
    const Say& say = options.say;
    HomeClaim home = claim_home(say);
    if (home.exit_status) return *home.exit_status;
    // Steps 1 to 4: repair the environment every later step and child inherits.
    undo_vscode_snap_env();
    undo_appimage_env();
    auto restored = options.login_path_probe ? restore_login_path(*options.login_path_probe)
                                             : restore_login_path();
    if (!restored) {
        say(fmt::format("could not start the login-PATH refresher: {}", restored.error()));
        return kFatal;
    }
    if (!options.sidecars.exe) options.sidecars.exe = current_exe();
    settle_sdk_runner(options.sidecars.exe, say);

    // Step 5: the application context.
    ContextJob job;
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kContextStack);
        pthread_t thread;
        const int err = pthread_create(&thread, &attr, build_context, &job);
        pthread_attr_destroy(&attr);
        if (err != 0) {
            say(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
            return kFatal;
        }
        pthread_setname_np(thread, "create-context");
        pthread_join(thread, nullptr);
    }
    if (!job.context) {
        say(fmt::format("building the application context panicked: {}", job.failure));
        return kFatal;
    }

    // Steps 6 to 10: the token and the sidecars.
    std::string token = make_local_token();
    auto server = start_server(token, options.sidecars, say);
    auto state = std::make_shared<ManagedState>();
    auto slots = std::make_shared<SidecarSlots>();
    std::string script = initialization_script(std::nullopt);
    std::shared_ptr<OutputReader> server_out, server_err;
    if (server) {
        script = initialization_script(server->port);
        state->local_token.value = std::move(token);
        server_out = std::move(server->out);
        server_err = std::move(server->err);
        std::lock_guard lock(slots->server.mu);
        slots->server.child = std::move(server->child);
    }
    token.clear();
    server.reset();
    remove_dev_origins(say);
    if (auto trig = spawn_fixed_port_daemon("kestrova-trig", kTrigPort, {"daemon"},
                                            options.sidecars, say)) {
        std::lock_guard lock(slots->trig.mu);
        slots->trig.child = std::move(*trig);
    }
    if (auto tasksd =
            spawn_fixed_port_daemon("kestrova-tasksd", kTasksdPort, {}, options.sidecars, say)) {
        std::lock_guard lock(slots->tasksd.mu);
        slots->tasksd.child = std::move(*tasksd);
    }

    // Step 11: the application. The TLS clients and the children started from here on find the
    // system's CA store; set once here, on the main thread, under the environment lock.
    set_ssl_cert_defaults();
    auto on_window = options.on_window;
    auto app = platform::shell::App::build(
        job.context->shell_context(), invoke_handler(state),
        [script = std::move(script), server_out, server_err, on_window, link = state->app](
            const platform::shell::AppHandle& handle) mutable -> std::expected<void, std::string> {
            link->set(handle);
            auto made =
                setup(handle, std::move(script), std::move(server_out), std::move(server_err));
            if (made && on_window) on_window(handle);
            return made;
        });
    if (!app) {
        say(fmt::format("error while running Kestrova Rozoda: {}", app.error()));
        return kFatal;
    }
    connect_updater(*state->updater, *job.context, app->handle(), options.args, say);
    if (home.held) {
        home.held->serve([handle = app->handle()](const std::string& startup_id) {
            return present_main(handle, startup_id);
        });
    }

    // Step 12: the event loop, then the exit; after an update the new image is started in our
    // place (should that fail, this process ends all the same). A running native recording is
    // stopped and its file finished, then the open web recordings keep what they have.
    auto ran = app->run();
    ExitHooks hooks = options.exit_hooks;
    if (!hooks.stop_recording) {
        hooks.stop_recording = [state] { recorder::stop_on_exit(state->recorder.get()); };
    }
    if (!hooks.close_web_recordings) {
        hooks.close_web_recordings = [state] {
            recorder::close_all_on_exit(state->web_files.get());
        };
    }
    on_exit(*slots, hooks);
    if (!ran) {
        say(fmt::format("error while running Kestrova Rozoda: {}", ran.error()));
        return kFatal;
    }
    if (app->restart_requested()) {
        // The new version's start must find the home free.
        home.held.reset();
        if (auto started = updater::start_new_image(state->updater->host().record); !started) {
            say(fmt::format("[updater] could not start the new version: {}", started.error()));
        }
    }
    return 0;
}

int run() {
    return run(RunOptions{});
}

}  // namespace kestrova::desktop

/*
 * Prepares two environment variables that child processes inherit. For PATH, the value cached by
 * an earlier run is merged at once, and a detached thread asks the login shell again and rewrites
 * the cache, so start-up does not wait for the shell and a new value takes effect at the next
 * start. For the runner variable, a checkout's runner beats everything, another installed copy's
 * runner is replaced or removed, and any other inherited value that is not empty is kept.
 */
#include "desktop/startup/child_env.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/libraries/shell/user_env.h"
#include "desktop/startup/bundled_runner.h"
#include "platform/os.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::desktop {
namespace {

constexpr std::string_view kRunnerVar = "KESTROVA_SDK_RUNNER";

// The last four meaningful components of an installed copy's runner path.
bool is_installed_runner(std::string_view p) {
    // Empty and "." components are skipped, so doubled slashes do not hide a match, while ".." is
    // kept as a component. With fewer than four components the path cannot match.
    std::vector<std::string_view> comps;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string_view::npos) end = p.size();
        std::string_view c = p.substr(pos, end - pos);
        if (!c.empty() && c != ".") comps.push_back(c);
        pos = end + 1;
    }
    if (comps.size() < 4) return false;
    const size_t n = comps.size();
    return comps[n - 4] == "lib" && comps[n - 3] == "Kestrova Rozoda" &&
           comps[n - 2] == "sdk-runner" && comps[n - 1] == "runner.mjs";
}

}  // namespace

std::expected<std::thread, std::string> start_refresher(std::optional<std::filesystem::path> cache,
                                                        LoginPathProbe probe) {
    try {
        // The cache path and the probe are moved into the thread, which may run on after the
        // caller has returned.
        return std::thread([cache = std::move(cache), probe = std::move(probe)] {
            std::optional<std::string> value;
            try {
                value = probe();
            } catch (...) {
                return;  // nothing leaves this thread; a failed probe writes nothing
            }
            if (cache && value) (void)tools::shell::write_cache(*cache, *value);
        });
    } catch (const std::system_error& e) {
        // The std::thread constructor throws system_error when no thread can be started; this
        // turns it into the error result.
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> restore_login_path(LoginPathProbe probe) {
    std::optional<std::filesystem::path> cache = tools::shell::cache_file();
    if (auto login = cache ? tools::shell::read_cache(*cache) : std::nullopt) {
        platform::os::Guard e;
        auto current = e.get("PATH");
        // A PATH that is unset or not UTF-8 enters the merge as empty. When the merge gives
        // nothing, PATH is not touched.
        const std::string now = current && platform::text::is_valid_utf8(*current) ? *current : "";
        if (auto merged = tools::shell::merge_path(*login, now)) e.set("PATH", *merged);
    }
    // The merge comes first, so PATH keeps it even when the refresher fails to start.
    auto thread = start_refresher(std::move(cache), std::move(probe));
    KESTROVA_FORWARD_ERROR(thread);
    thread->detach();
    return {};
}

std::expected<void, std::string> restore_login_path() {
    return restore_login_path([] { return tools::shell::login_path(); });
}

bool left_by_another_app(std::string_view inherited, const std::optional<std::string>& own) {
    if (!is_installed_runner(inherited)) return false;
    // Without a runner of our own, an installed copy's path must belong to another app.
    return !own || !platform::os::same_path(inherited, *own);
}

void settle_sdk_runner(const std::optional<std::filesystem::path>& exe, const Say& say) {
    platform::os::Guard e;
    // Read before any change, because the messages below name the old value.
    const auto inherited_raw = e.get(kRunnerVar);
    if (exe) {
        if (auto repo = repo_runner_near(*exe)) {
            if (inherited_raw && !platform::os::same_path(*inherited_raw, repo->native())) {
                say(fmt::format(
                    "[sidecar] checkout build: ignoring inherited KESTROVA_SDK_RUNNER={}",
                    platform::text::lossy(*inherited_raw)));
            }
            say(fmt::format("[sidecar] checkout sdk-runner: {}",
                            platform::text::lossy(repo->native())));
            e.set(kRunnerVar, repo->native());
            return;
        }
    }
    std::optional<std::string> own;
    if (exe) {
        if (auto r = runner_near(*exe)) own = r->native();
    }
    // An empty value counts as not inherited, so our own runner may replace it. Without one it
    // stays, and since the variable is then still set, the closing message is not said.
    const bool inherited = inherited_raw && !inherited_raw->empty();
    // Dereferences `own`, so callers check that it holds a value first.
    auto use_own = [&] {
        say(fmt::format("[sidecar] bundled sdk-runner: {}", platform::text::lossy(*own)));
        e.set(kRunnerVar, *own);
    };
    if (!inherited) {
        if (own) use_own();
    } else if (left_by_another_app(*inherited_raw, own)) {
        say(fmt::format("[sidecar] ignoring the KESTROVA_SDK_RUNNER another installed app left: {}",
                        platform::text::lossy(*inherited_raw)));
        if (own) {
            use_own();
        } else {
            e.unset(kRunnerVar);
        }
    }
    if (!e.has(kRunnerVar)) {
        say("[sidecar] no bundled sdk-runner beside the app (sdk-runner/ or "
            "../lib/Kestrova Rozoda/sdk-runner/) — the server will look for itself, and a release "
            "server refuses without one");
    }
}

void settle_sdk_runner() {
    settle_sdk_runner(current_exe(), say_to_stderr);
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace kestrova::desktop

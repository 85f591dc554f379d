/*
 * Reads graphics load, clock, temperature and memory from three sources: DRM counters under proc,
 * files in each card's folder, and the output of nvidia-smi. The DRM counters are running totals,
 * so scan_clients must run twice, and client_busy turns the two scans and the time between them
 * into a percentage. run_nvidia returns raw text that parse_nvidia splits into fields. A source
 * without a usable reading gives nullopt, or an empty map from scan_clients, so no data stays
 * distinct from a reading of zero.
 */
#include "desktop/machine/gpu.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "platform/proc.h"
#include "platform/text.h"

namespace kestrova::desktop::machine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClientId = "drm-client-id:";
constexpr std::string_view kEngine = "drm-engine-";

std::optional<float> parse_f32(std::string_view s) {
    // A leading "+" is accepted as the other readers of numbers accept it; from_chars is not.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // With the plus removed, "+-5" would otherwise be read as -5.
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    float v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be a number, so "45 %" is refused. This comes before the range test so
    // that trailing text is refused for huge values too.
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of float range: the nearest the type holds, as a decimal reader rounds.
        bool negative = s.front() == '-';
        auto digits = s.find_first_of("eE");
        bool tiny =
            digits != std::string_view::npos && s.find('-', digits) != std::string_view::npos;
        if (tiny) return negative ? -0.0f : 0.0f;
        return negative ? -HUGE_VALF : HUGE_VALF;
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

template <typename T>
T saturate(double v) {
    // Converting a double outside the target's range is undefined, so NaN, negatives and values at
    // or past the maximum, infinity included, are settled before the cast.
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
}

}  // namespace

// Returns the client id with the time of its busiest engine, not the sum: engines at 500 and 300
// give 500.
std::optional<std::pair<std::string, std::uint64_t>> parse_fdinfo(std::string_view t) {
    if (t.find("drm-driver:") == std::string_view::npos) return std::nullopt;
    std::optional<std::string> client;
    std::uint64_t busiest = 0;
    for (auto line : split_lines(t)) {
        if (line.starts_with(kClientId)) {
            client =
                platform::text::lossy(platform::text::trim_unicode(line.substr(kClientId.size())));
        } else if (line.starts_with(kEngine)) {
            auto colon = line.find(':', kEngine.size());
            if (colon == std::string_view::npos) continue;
            auto value = platform::text::trim_unicode(line.substr(colon + 1));
            while (value.ends_with("ns")) value.remove_suffix(2);
            // An engine value that does not parse counts as 0, so one odd line does not lose the
            // client.
            busiest = std::max(busiest, parse_number(value).value_or(0));
        }
    }
    // Without an id the counter could not be paired with the one from another scan.
    if (!client) return std::nullopt;
    return std::pair{std::move(*client), busiest};
}

ClientTimes scan_clients(const Roots& roots, const std::vector<std::uint32_t>& pids) {
    ClientTimes out;
    std::string buf;
    for (auto pid : pids) {
        auto dir = roots.proc / std::to_string(pid) / "fdinfo";
        DIR* d = ::opendir(dir.c_str());
        // A process may have ended since its pid was listed, so a folder that does not open is
        // passed over.
        if (d == nullptr) continue;
        int dfd = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            if (!read_at(dfd, e->d_name, buf)) continue;
            // Descriptors that report the same client id, even in different processes, share one
            // entry and the last one read wins, so their totals are not added up twice.
            if (auto c = parse_fdinfo(buf)) out.insert_or_assign(std::move(c->first), c->second);
        }
        ::closedir(d);
    }
    return out;
}

std::optional<float> client_busy(const ClientTimes& before, const ClientTimes& after,
                                 std::uint64_t elapsed_ns) {
    bool matched = false;
    double sum = 0;
    for (const auto& [id, now] : after) {
        auto it = before.find(id);
        // A client seen only in the later scan is left out, since its total may include work from
        // before the interval.
        if (it == before.end()) continue;
        matched = true;
        // A client whose counter went back (a new context under a reused id) adds nothing.
        if (now >= it->second) sum += static_cast<double>(now - it->second);
    }
    // Nullopt means no client was in both scans or no time passed; matched clients that did
    // nothing give 0.
    if (elapsed_ns == 0 || !matched) return std::nullopt;
    double pct = sum / static_cast<double>(elapsed_ns) * 100.0;
    // Clients are added together and can pass the full interval: 600 ms and 700 ms within one
    // second make 130, reported as 100.
    return static_cast<float>(std::clamp(pct, 0.0, 100.0));
}

std::optional<std::uint64_t> sysfs_busy(const std::vector<fs::path>& cards) {
    for (const auto& card : cards) {
        // The first card with a readable value decides, even when that value is 0.
        if (auto v = read_number(card / "device" / "gpu_busy_percent")) {
            return std::min<std::uint64_t>(*v, 100);
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_sclk(std::string_view t) {
    for (auto line : split_lines(t)) {
        if (line.find('*') == std::string_view::npos) continue;
        auto colon = line.find(':');
        auto part = colon == std::string_view::npos ? line : line.substr(colon + 1);
        std::string digits;
        // Takes the digits after the colon up to the first other character, skipping white space:
        // "1: 1500Mhz *" gives 1500.
        for (char c : part) {
            if (c >= '0' && c <= '9')
                digits += c;
            else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
                continue;
            else
                break;
        }
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // Only the first line with a star counts; if it has no digits or overflows 32 bits, later
        // lines are not tried.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return v;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> sysfs_clock(const std::vector<fs::path>& cards) {
    // Zero is treated as no reading, so the search moves on to the next file and then the next
    // card.
    auto nonzero = [](std::optional<std::uint64_t> v) -> std::optional<std::uint32_t> {
        if (!v || *v == 0) return std::nullopt;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX));
    };
    for (const auto& card : cards) {
        if (auto c = nonzero(read_number(card / "gt_cur_freq_mhz"))) return c;
        if (auto c = nonzero(read_number(card / "gt" / "gt0" / "rps_cur_freq_mhz"))) {
            return c;
        }
        auto table = read_file(card / "device" / "pp_dpm_sclk");
        if (!table) continue;
        if (auto c = parse_sclk(*table); c && *c != 0) return c;
    }
    return std::nullopt;
}

std::optional<NvidiaReading> parse_nvidia(std::string_view stdout_text) {
    auto decoded = platform::text::lossy(stdout_text);
    auto lines = split_lines(decoded);
    if (lines.empty()) return std::nullopt;
    std::vector<std::string_view> f;
    std::string_view line = lines.front();
    for (;;) {
        auto comma = line.find(',');
        // Empty fields are kept, because the code below goes by position; at the last field npos
        // makes substr take the rest.
        f.push_back(platform::text::trim_unicode(line.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    if (f.size() < 6) return std::nullopt;
    NvidiaReading r;
    // The fields are views into text local to this function, so the name is copied out.
    if (!f[0].empty()) r.name = std::string(f[0]);
    // Each number stands alone: a field that is not numeric leaves only its own member empty.
    r.busy = parse_f32(f[1]);
    r.celsius = parse_f32(f[2]);
    if (auto clock = parse_f32(f[3])) r.clock = saturate<std::uint32_t>(*clock);
    if (auto used = parse_f32(f[4])) {
        // Scales by 1048576, so 8192 becomes 8589934592 bytes.
        r.mem_used = saturate<std::uint64_t>(static_cast<double>(*used) * 1048576.0);
    }
    if (auto total = parse_f32(f[5])) {
        r.mem_total = saturate<std::uint64_t>(static_cast<double>(*total) * 1048576.0);
    }
    return r;
}

std::optional<std::string> run_nvidia(const Host& host) {
    using namespace std::chrono_literals;
    std::string program = "nvidia-smi";
    if (host.roots.path) {
        // Looked up on the given PATH; the environment itself stays the inherited one.
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) cwd = "/";
        auto found = platform::proc::find_program(program, *host.roots.path, cwd);
        if (!found) return std::nullopt;
        program = *found;
    }
    platform::proc::Command cmd(program);
    cmd.arg(std::string(kNvidiaQuery)).arg(std::string(kNvidiaFormat));
    cmd.set_stdin(platform::proc::Stdio::null())
        .set_stdout(platform::proc::Stdio::pipe())
        .set_stderr(platform::proc::Stdio::null());
    auto child = platform::proc::spawn(cmd);
    if (!child) return std::nullopt;
    // The read end is made non-blocking so that drain returns once the pipe is empty; a blocking
    // read could hold the loop past its deadline.
    platform::proc::UniqueFd out = std::move(child->stdout_pipe());
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);

    // Only the first line matters; the rest is drained so a talkative tool cannot fill the pipe
    // and stall until the deadline.
    constexpr std::size_t kKeep = 64 * 1024;
    std::string collected;
    auto drain = [&] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of output, an empty pipe and a read error all just end this pass; the loop below
            // watches the child itself.
            if (n <= 0) return;
            // Once 64 KiB are kept, room is 0 and further bytes are read but dropped.
            std::size_t room = kKeep - std::min(kKeep, collected.size());
            collected.append(buf, std::min(room, static_cast<std::size_t>(n)));
        }
    };

    const auto deadline = host.now() + 1500ms;
    for (;;) {
        drain();
        auto status = child->try_wait();
        // An empty outer result is a failed wait; an empty inner one means the child is still
        // running.
        if (!status) {
            child->kill_and_reap();
            return std::nullopt;
        }
        if (*status) break;
        // Tested after try_wait, so a child that has already finished is accepted even at the
        // deadline.
        if (host.now() >= deadline) {
            child->kill_and_reap();
            return std::nullopt;
        }
        host.sleep(20ms);
    }
    // Picks up what the child wrote between the last drain and its exit.
    drain();
    auto status = child->wait();
    if (!status || status->code != 0) return std::nullopt;
    return collected;
}

}  // namespace kestrova::desktop::machine

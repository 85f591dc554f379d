/*
 * Writes small text files in the kernel's layouts below a scratch folder, so that code pointed at
 * these paths reads figures the caller chose. The constructor makes the four top folders, and the
 * other methods turn their arguments into files or folders beneath them, with write() putting down
 * the content. No figures are kept in memory: calling a method again with the same key replaces
 * its file, so a second call can serve as the next sample.
 */
#include "testing/fake_machine.h"

#include <string>

namespace kestrova::testing {

namespace fs = std::filesystem;

FakeMachine::FakeMachine() : root(scratch_.path()) {
    proc = root / "proc";
    sys = root / "sys";
    etc = root / "etc";
    bin = root / "bin";
    for (const auto& d : {proc, sys, etc, bin}) fs::create_directories(d);
}

void FakeMachine::write(const fs::path& path, std::string_view content) const {
    write_file(path, content);
}

// Whatever stood at `path` goes first, since create_directories cannot turn an existing file into
// a folder. A path that was not there is no error for remove_all.
void FakeMachine::make_unreadable(const fs::path& path) const {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path);
}

void FakeMachine::cpu_times(std::uint64_t busy, std::uint64_t idle, int cpus) const {
    std::string t =
        "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
    // Each CPU gets an equal whole share, rounded down: a busy of 100 over 8 CPUs gives 12 each,
    // so these lines add up to 96 while the first line says 100. With `cpus` at 0 the loop is
    // skipped, and the division with it.
    for (int i = 0; i < cpus; ++i) {
        t += "cpu" + std::to_string(i) + " " +
             std::to_string(busy / static_cast<std::uint64_t>(cpus)) + " 0 0 " +
             std::to_string(idle / static_cast<std::uint64_t>(cpus)) + " 0 0 0 0 0 0\n";
    }
    t += "intr 1 2 3\nctxt 42\nbtime 1700000000\nprocesses 100\n";
    write(proc / "stat", t);
}

void FakeMachine::cpuinfo(std::string_view model, int threads, int cores) const {
    std::string t;
    for (int i = 0; i < threads; ++i) {
        t += "processor\t: " + std::to_string(i) + "\n";
        t += "model name\t: " + std::string(model) + "\n";
        t += "physical id\t: 0\n";
        // Core ids wrap round: 8 threads on 4 cores give 0 1 2 3 0 1 2 3. With `cores` at 0 the
        // line is left out, which also avoids a modulo by zero.
        if (cores > 0) t += "core id\t\t: " + std::to_string(i % cores) + "\n";
        t += "\n";
    }
    write(proc / "cpuinfo", t);
}

void FakeMachine::meminfo(std::uint64_t total_kib, std::uint64_t available_kib) const {
    write(proc / "meminfo", "MemTotal:       " + std::to_string(total_kib) +
                                " kB\nMemFree:         1000 kB\nMemAvailable:   " +
                                std::to_string(available_kib) + " kB\nBuffers:  10 kB\n");
}

// Readers find these values by position: nine fillers after the parent pid put `ticks` in field
// 14, seven more put `start_time` in field 22, and rss lands in field 24. Adding or dropping a
// filler shifts what follows it.
void FakeMachine::process(std::uint32_t pid, std::uint32_t ppid, std::uint64_t ticks,
                          std::uint64_t rss_pages, std::uint64_t start_time) const {
    // The command holds a blank and a ")" on purpose: the fields start after the last ")".
    std::string t = std::to_string(pid) + " (web) (x) S " + std::to_string(ppid) +
                    " 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks) + " 0 0 0 20 0 1 0 " +
                    std::to_string(start_time) + " 1000000 " + std::to_string(rss_pages) +
                    " 18446744073709551615 0 0\n";
    write(proc / std::to_string(pid) / "stat", t);
}

void FakeMachine::os_release(std::string_view content) const {
    write(etc / "os-release", content);
}

void FakeMachine::kernel(std::string_view release) const {
    write(proc / "sys" / "kernel" / "osrelease", release);
}

fs::path FakeMachine::hwmon(std::string_view dev, std::optional<std::string_view> chip) const {
    auto dir = sys / "class" / "hwmon" / dev;
    fs::create_directories(dir);
    if (chip) write(dir / "name", std::string(*chip) + "\n");
    return dir;
}

fs::path FakeMachine::battery(std::string_view name, std::string_view status) const {
    auto dir = sys / "class" / "power_supply" / name;
    write(dir / "type", "Battery\n");
    write(dir / "status", std::string(status) + "\n");
    return dir;
}

fs::path FakeMachine::card(std::string_view name) const {
    auto dir = sys / "class" / "drm" / name;
    fs::create_directories(dir);
    return dir;
}

void FakeMachine::drm_fd(std::uint32_t pid, int fd, std::string_view client_id,
                         std::uint64_t engine_ns) const {
    write(proc / std::to_string(pid) / "fdinfo" / std::to_string(fd),
          "pos:\t0\nflags:\t02100002\nmnt_id:\t26\ndrm-driver:\ti915\ndrm-client-id:\t" +
              std::string(client_id) + "\ndrm-engine-render:\t" + std::to_string(engine_ns) +
              " ns\ndrm-engine-copy:\t0 ns\n");
}

void FakeMachine::script(std::string_view name, std::string_view body) const {
    auto path = bin / name;
    write(path, "#!/bin/sh\n" + std::string(body) + "\n");
    // The file has to exist before its mode can be set. The mode is replaced, not added to, and
    // ends up as 0750.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace kestrova::testing

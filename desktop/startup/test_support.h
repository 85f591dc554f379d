#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/scratch_dir.h"

// A temporary folder with a program folder in it, where tests put copies of the fake sidecar under
// the sidecars' names, each with its own behaviour file. The fake's path comes from the build.
namespace kestrova::desktop {

struct SidecarDir {
    testing::ScratchDir dir{"kestrova-sidecars"};
    std::filesystem::path root = dir.path();
    std::filesystem::path bin = root / "bin";

    SidecarDir() {
        std::filesystem::create_directories(bin);
        ::chmod(root.c_str(), 0755);  // reachable for a test child of another user
    }

    // The executable whose folder the sidecars are looked for in.
    std::filesystem::path exe() const { return bin / "kestrova_desktop"; }

    // Copies the fake as `name` into `folder` (the program folder by default) with this behaviour.
    std::filesystem::path put(const std::string& name, const std::vector<std::string>& conf,
                              std::optional<std::filesystem::path> folder = std::nullopt) {
        const auto dir = folder.value_or(bin);
        std::filesystem::create_directories(dir);
        const auto path = dir / name;
        std::filesystem::copy_file(KESTROVA_FAKE_SIDECAR, path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream out(path.native() + ".conf");
        for (const auto& line : conf) out << line << "\n";
        return path;
    }

    std::filesystem::path record(const std::string& name) const { return root / (name + ".rec"); }
};

// What a fake wrote about itself at start: its pid, parent, arguments and environment.
struct Record {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

inline std::optional<Record> read_record(
    const std::filesystem::path& file, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    Record r;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("pid ", 0) == 0) r.pid = std::stoi(line.substr(4));
        if (line.rfind("ppid ", 0) == 0) r.ppid = std::stoi(line.substr(5));
        if (line.rfind("arg ", 0) == 0) r.args.push_back(line.substr(4));
        if (line.rfind("env ", 0) == 0) {
            const auto eq = line.find('=');
            r.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
        }
    }
    return r;
}

// True once no process `pid` exists any more (not even as a zombie).
inline bool gone(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kestrova::desktop

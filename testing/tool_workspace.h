#pragma once

// Test-only helpers: real temporary folders, files, links and git repositories.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "testing/scratch_dir.h"

namespace kestrova::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, by its canonical path (the tools
// compare the paths they resolve with it), removed afterwards.
class TempDir {
  public:
    const fs::path& path() const { return path_; }

  private:
    ScratchDir scratch_{"kestrova-tools"};
    fs::path path_ = fs::canonical(scratch_.path());
};

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command; returns its standard output. Fails the test when it fails.
inline std::string sh(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "popen failed: " << command;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int rc = ::pclose(pipe);
    if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << out;
    return out;
}

inline std::string quote(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) {
        if (c == '\'')
            s += "'\\''";
        else
            s += c;
    }
    return s + "'";
}

// A git command in `repo` with a fixed identity and no user configuration.
inline std::string git(const fs::path& repo, const std::string& args, const std::string& env = "") {
    return sh("cd " + quote(repo) + " && " + env +
              " GIT_CONFIG_NOSYSTEM=1 HOME=" + quote(repo.parent_path()) +
              " GIT_AUTHOR_NAME='Ada Author' GIT_AUTHOR_EMAIL=ada@example.com"
              " GIT_COMMITTER_NAME='Ada Author' GIT_COMMITTER_EMAIL=ada@example.com git " +
              args);
}

// A program `git` in `folder` that adds its arguments to `log` as one line, runs the shell text
// `before` (if any) and then the git that `command -v git` finds now: put first on the PATH, it
// counts every git run. Its path.
inline fs::path logging_git(const fs::path& folder, const fs::path& log,
                            const std::string& before = "") {
    std::string real = sh("command -v git");
    while (!real.empty() && real.back() == '\n') real.pop_back();
    const fs::path wrapper = folder / "git";
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << quote(log) << "\n"
                           << before << "\nexec " << quote(real) << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
}

// The lines of `log` that start with `prefix`.
inline std::size_t lines_starting(const fs::path& log, std::string_view prefix) {
    std::istringstream in(read_all(log));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
    return n;
}

// A fingerprint of everything under a folder (names, kinds, link texts, file
// bytes and modes), to show that nothing there changed.
inline std::string tree_fingerprint(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        struct stat st {};
        ::lstat(p.c_str(), &st);
        std::string rel = fs::relative(p, root).string();
        std::string what = std::to_string(st.st_mode) + ":";
        if (S_ISLNK(st.st_mode)) {
            what += "link:" + fs::read_symlink(p).string();
        } else if (S_ISREG(st.st_mode)) {
            what += "file:" + std::to_string(std::hash<std::string>{}(read_all(p)));
        } else if (S_ISDIR(st.st_mode)) {
            what += "dir";
        }
        entries[rel] = what;
    }
    std::string out;
    for (const auto& [k, v] : entries) out += k + "=" + v + "\n";
    return out;
}

// A fresh workspace folder and the workspace tools over it, with no code index behind them.
class WorkspaceToolsTest : public ::testing::Test {
  protected:
    // Calls one tool that must answer; its answer, or null when it refused.
    nlohmann::json ok(const char* tool, nlohmann::json params) {
        auto r = exec.execute(tool, std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : nlohmann::json();
    }
    // Calls one tool that must refuse; its error text, or "" when it answered.
    std::string fail(const char* tool, nlohmann::json params) {
        auto r = exec.execute(tool, std::move(params));
        EXPECT_FALSE(r) << r->dump();
        return r ? std::string() : r.error().to_string();
    }
    // The absolute path of `rel` in the workspace, as the tools report it.
    std::string p(const std::string& rel) const { return (tmp.path() / rel).string(); }

    TempDir tmp;
    tools::ToolExecutor exec{
        tools::workspace_executor(tools::ExecutionContext(tmp.path()), nullptr)};
};

}  // namespace kestrova::testing

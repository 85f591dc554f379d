#pragma once

// A test's own home folder: a scratch folder made this process's HOME, with any other process
// settings the test points into it, all put back as they were when it goes. Header-only, so that
// any test binary can use it without linking the other fakes.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/scratch_dir.h"

namespace kestrova::testing {

// Process settings changed while this lives; each goes back to its old value (or to unset) when
// this goes, the last changed first.
class EnvOverride {
  public:
    EnvOverride() = default;
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    ~EnvOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

  private:
    void save(const std::string& name) {
        const char* old = ::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME pointed somewhere of the test's own (or unset, with no value) while this lives.
class ScopedHome {
  public:
    explicit ScopedHome(const std::optional<std::string>& value) {
        if (value) {
            env_.set("HOME", *value);
        } else {
            env_.unset("HOME");
        }
    }

  private:
    EnvOverride env_;
};

// A fresh folder below the system's temporary folder, named after `prefix`, that is HOME while
// this lives; the settings come back before the folder is removed.
class ScratchHome {
  public:
    explicit ScratchHome(std::string_view prefix = "kestrova-home") : dir_(prefix) {
        env_.set("HOME", dir_.path().string());
    }

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

    // Points a setting at `relative` inside the home (XDG_DATA_HOME at "data", say).
    void set_inside(const std::string& name, std::string_view relative) {
        env_.set(name, (dir_ / relative).string());
    }
    void set(const std::string& name, const std::string& value) { env_.set(name, value); }
    void unset(const std::string& name) { env_.unset(name); }

  private:
    ScratchDir dir_;  // first, so that it goes after the settings are back
    EnvOverride env_;
};

}  // namespace kestrova::testing

#pragma once

// HOME pointed somewhere of the test's own while this lives; the value it had before (or its
// absence) is put back afterwards. Header-only, so that any test binary can use it.

#include <stdlib.h>

#include <optional>
#include <string>

namespace kestrova_testing {

class ScopedHome {
  public:
    // Sets HOME to `value`, or unsets it when there is none.
    explicit ScopedHome(const std::optional<std::string>& value) {
        if (const char* old = ::getenv("HOME")) old_ = old;
        if (value) {
            ::setenv("HOME", value->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~ScopedHome() {
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

  private:
    std::optional<std::string> old_;
};

}  // namespace kestrova_testing

/*
 * Reads and changes the process environment through getenv, setenv, unsetenv and environ while a
 * single mutex is held. A Guard locks it on construction and keeps it until destroyed, so several
 * calls on one Guard act as one step; the free functions build a temporary Guard for one call. The
 * mutex is not recursive: a thread holding a Guard must not call them.
 */
#include "platform/env.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kestrova::platform::os {
namespace {

std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Guard::Guard() : lock_(env_mutex()) {}

std::optional<std::string> Guard::get(std::string_view name) const {
    const std::string key(name);
    const char* v = ::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied under the lock, since a later setenv or unsetenv may invalidate the pointer.
    return std::string(v);
}

void Guard::set(std::string_view name, std::string_view value) {
    const std::string key(name), val(value);
    ::setenv(key.c_str(), val.c_str(), 1);
}

void Guard::unset(std::string_view name) {
    const std::string key(name);
    ::unsetenv(key.c_str());
}

std::vector<std::pair<std::string, std::string>> Guard::entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The first "=" splits, so "A=b=c" gives ("A", "b=c").
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr) continue;
        out.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return out;
}

std::vector<std::string> Guard::block() const {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strchr(*e, '=') != nullptr) out.emplace_back(*e);
    }
    return out;
}

std::optional<std::string> get(std::string_view name) {
    return Guard().get(name);
}
void set(std::string_view name, std::string_view value) {
    Guard().set(name, value);
}
void unset(std::string_view name) {
    Guard().unset(name);
}
std::vector<std::string> block() {
    return Guard().block();
}

}  // namespace kestrova::platform::os

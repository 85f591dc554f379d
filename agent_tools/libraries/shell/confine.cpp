#include "agent_tools/libraries/shell/confine.h"

#include <cerrno>

namespace kestrova::tools::shell {

namespace landlock = platform::landlock;

std::optional<landlock::Ruleset> system_rules(bool execute) {
    auto rules = landlock::Ruleset::create();
    if (!rules) return std::nullopt;
    const unsigned run = execute ? landlock::Read | landlock::Execute : landlock::Read;
    // Where a merged-/usr system links /bin or /lib into /usr, the link leads to a folder that
    // is granted already; a folder the system lacks is passed over.
    for (const char* dir : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        auto ok = rules->allow_path(dir, run);
        if (!ok && ok.error() != ENOENT) return std::nullopt;
    }
    struct Grant {
        const char* path;
        unsigned access;
    } const grants[] = {
        {"/etc", landlock::Read},         {"/dev/null", landlock::Read | landlock::Write},
        {"/dev/zero", landlock::Read},    {"/dev/random", landlock::Read},
        {"/dev/urandom", landlock::Read},
    };
    for (const Grant& g : grants) {
        auto ok = rules->allow_path(g.path, g.access);
        if (!ok && ok.error() != ENOENT) return std::nullopt;
    }
    return std::move(*rules);
}

}  // namespace kestrova::tools::shell

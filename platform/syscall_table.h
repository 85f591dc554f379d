#pragma once

// The reviewed table of system calls that the filter of every confined child is built from
// (platform/confine.h). Each call of the kernel's tables is named once, in a set of calls of one
// kind, and each set says why its calls get what they get:
// - harmless: acts on nothing but the caller itself (its memory, threads, descriptors, own
//   identity and children) or only reads;
// - covered: reaches outside, but Landlock, its scopes or the namespaces around the box decide
//   what it may reach;
// - checked: allowed only with the arguments `argument_rules` names (only on the caller itself,
//   only a connected unix pair, no new namespace), refused otherwise;
// - refused: with the set's errno.
// The filter allows only what these sets name: a call the table does not know (one a newer
// kernel adds, a number past the table's end) gets ENOSYS, as from a kernel that lacks it.
//
// The 64-bit table is the one the toolchains run. The 32-bit x86 and x32 tables (and 32-bit ARM
// beside aarch64) allow nothing but exit: no toolchain the box runs is a 32-bit program, and a
// 32-bit program started in the box gets ENOSYS from its first call and can still end. The
// refused sets keep their errno there too, so that a socket or IPC call gets "permission denied"
// through every table.

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrova::platform::confine {

enum class Kind { harmless, covered, checked, refused };

struct CallSet {
    std::string_view name;
    Kind kind;
    int refusal;  // the errno of a refused call (for checked calls: of a failed check)
    std::string_view why;
    std::span<const std::string_view> calls;
};

// One test of a call's argument: `arg` compared with `value` (after `mask` for masked_eq).
struct ArgTest {
    enum Op { eq, ne, masked_eq };
    unsigned arg;
    Op op;
    std::uint64_t mask;
    std::uint64_t value;
};

// A rule of a checked call: when every test holds, the call is allowed (`allowed`) or refused
// with its set's errno. A checked call's rules together cover every value of its arguments,
// except where its set says that what no rule names gets ENOSYS. A rule `inside_namespaces`
// holds only in the filter of a child inside bubblewrap's view; in the other filter a call
// left without rules is refused whole.
struct ArgRule {
    std::string_view call;
    bool allowed;
    unsigned count;
    ArgTest tests[2];
    bool inside_namespaces = false;
};

// Every set, in the order of the table.
[[nodiscard]] std::span<const CallSet> call_sets();

// The argument rules of the checked calls, those of both filters.
[[nodiscard]] std::span<const ArgRule> argument_rules();

// What the 32-bit tables allow.
[[nodiscard]] std::span<const std::string_view> compat_allowed();

// The set that names `call`; null when the table does not know it.
[[nodiscard]] const CallSet* set_of(std::string_view call);

// The number of a call that Linux added after the libraries this program is built with knew of
// it: from 424 on every table shares one numbering. -1 for any other name.
[[nodiscard]] int common_number(std::string_view call);

}  // namespace kestrova::platform::confine

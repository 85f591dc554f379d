#pragma once

// Hot loops are built twice, for AVX2 and for the baseline, and chosen at run time. The body
// is one always-inlined function, so both versions do the same operations in the same order
// and give the same bytes; only the vector width differs. The choice is an ordinary branch
// rather than an ifunc, whose resolver would run before the sanitizers are ready.

namespace kestrova::pixels {

inline bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace kestrova::pixels

// Defines `name(params)` calling `body(args)` through an AVX2 build or a baseline build.
#define KESTROVA_PIXELS_DISPATCH(name, body, params, args)    \
    __attribute__((target("avx2"))) void name##_avx2 params { \
        body args;                                            \
    }                                                         \
    void name##_baseline params {                             \
        body args;                                            \
    }                                                         \
    void name params {                                        \
        if (::kestrova::pixels::has_avx2()) {                 \
            name##_avx2 args;                                 \
        } else {                                              \
            name##_baseline args;                             \
        }                                                     \
    }

#pragma once

// Errors travel as values (std::expected). Most callers that meet one hand it to their own
// caller unchanged; these two forms say that in one line, so the hand-written check cannot
// drift (test the wrong variable, forward a different error, or forget to return).
//
// Every function that returns a std::expected is declared [[nodiscard]], and the build treats
// a dropped result as an error, so a failure cannot be ignored silently either.

#include <expected>
#include <utility>

// Returns the error held by `result`, a local std::expected that has just been computed, from the
// enclosing function; does nothing when it holds a value. The local is left moved-from only on
// the path that returns.
#define KESTROVA_FORWARD_ERROR(result)                                    \
    do {                                                                  \
        if (!(result)) return std::unexpected(std::move(result).error()); \
    } while (false)

// Evaluates a call that returns a std::expected whose value is not needed, and returns its error
// from the enclosing function when it fails.
#define KESTROVA_TRY(...)                                                     \
    do {                                                                      \
        if (auto kestrova_try_result_ = (__VA_ARGS__); !kestrova_try_result_) \
            return std::unexpected(std::move(kestrova_try_result_).error());  \
    } while (false)

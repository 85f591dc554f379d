/*
 * Runs both forwarding macros inside small functions that return std::expected, and checks that
 * the error arrives unchanged and that nothing after the failing step runs. A second pair of
 * helpers repeats this with an error type that cannot be copied.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::expected<int, std::string> parse(const std::string& s) {
    // A sign is refused as well, so "-5" fails here and never gets as far as `check_positive`.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
        return std::unexpected("not a number: " + s);
    }
    return std::stoi(s);
}

std::expected<void, std::string> check_positive(int n) {
    if (n <= 0) return std::unexpected("not positive: " + std::to_string(n));
    return {};
}

// `reached` records the last step passed. For "0" the parse succeeds and sets it to 1, then
// `check_positive` fails and it never becomes 2.
std::expected<int, std::string> parse_positive_doubled(const std::string& s, int& reached) {
    reached = 0;
    auto n = parse(s);
    KESTROVA_FORWARD_ERROR(n);
    reached = 1;
    KESTROVA_TRY(check_positive(*n));
    reached = 2;
    return *n * 2;
}

TEST(Result, ForwardsTheErrorUnchangedAndStopsThere) {
    struct Case {
        std::string in;
        std::expected<int, std::string> out;
        int reached;
    };
    for (const Case& c : {
             Case{"21", 42, 2},
             Case{"x1", std::unexpected("not a number: x1"), 0},
             Case{"0", std::unexpected("not positive: 0"), 1},
         }) {
        // No step sets -1, so a call that left `reached` untouched would be noticed.
        int reached = -1;
        EXPECT_EQ(parse_positive_doubled(c.in, reached), c.out) << c.in;
        EXPECT_EQ(reached, c.reached) << c.in;
    }
}

// A move-only error passes through both forms.
std::expected<int, std::unique_ptr<int>> fails(int code) {
    return std::unexpected(std::make_unique<int>(code));
}

std::expected<void, std::unique_ptr<int>> fails_void(int code) {
    return std::unexpected(std::make_unique<int>(code));
}

std::expected<int, std::unique_ptr<int>> forward_move_only(bool void_form) {
    // The macro stands as the whole body of an unbraced `if`, which its do-while form allows.
    if (void_form) KESTROVA_TRY(fails_void(8));
    auto r = fails(7);
    // A `unique_ptr` cannot be copied, so this compiles only because the macro moves the error
    // out.
    KESTROVA_FORWARD_ERROR(r);
    return *r;
}

TEST(Result, ForwardsMoveOnlyErrors) {
    auto a = forward_move_only(false);
    ASSERT_FALSE(a);
    EXPECT_EQ(*a.error(), 7);
    auto b = forward_move_only(true);
    ASSERT_FALSE(b);
    EXPECT_EQ(*b.error(), 8);
}

}  // namespace

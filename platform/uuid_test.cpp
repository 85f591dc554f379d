/*
 * Generates many identifiers and feeds each to the checker, then tries the checker alone on fixed
 * text, good and bad.
 */
#include "platform/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace {

TEST(Uuid, NewV4IsLowerCaseHyphenatedVersion4AndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = kestrova::platform::uuid::new_v4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(kestrova::platform::uuid::is_v4(id)) << id;
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
        // insert reports false in second when the text is already in the set, so a repeat within
        // the 200 fails here.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(Uuid, IsV4ChecksLayoutVersionAndVariant) {
    struct Case {
        const char* s;
        bool ok;
    };
    // The row without hyphens fails on its length, 32 instead of 36, before any character is
    // looked at.
    for (const Case& c : {
             Case{"123e4567-e89b-42d3-a456-426614174000", true},
             Case{"123E4567-E89B-42D3-B456-426614174000", true},
             Case{"123e4567-e89b-12d3-a456-426614174000", false},  // version 1
             Case{"123e4567-e89b-42d3-c456-426614174000", false},  // wrong variant
             Case{"123e4567e89b42d3a456426614174000", false},
             Case{"123e4567-e89b-42d3-a456-42661417400g", false},
             Case{"", false},
         }) {
        EXPECT_EQ(kestrova::platform::uuid::is_v4(c.s), c.ok) << c.s;
    }
}

}  // namespace

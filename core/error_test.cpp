/*
 * Pins the parts of KestrovaError that callers can observe: the full text of each kind, the
 * numeric order of the kinds, and the system wording carried by errors made from an errno value.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(KestrovaError, TextIsPrefixPlusPayload) {
    struct Case {
        KestrovaError err;
        const char* text;
    };
    // One row for each kind. The Parse row's payload has a prefix of its own, which must be kept
    // behind the kind's.
    const Case cases[] = {
        {KestrovaError::Io("disk gone"), "I/O error: disk gone"},
        {KestrovaError::Parse("Query parse error: x"), "Parse error: Query parse error: x"},
        {KestrovaError::Database("database is locked"), "Database error: database is locked"},
        {KestrovaError::SearchIndex("busy"), "Search index error: busy"},
        {KestrovaError::LanguageNotSupported("cobol"), "Language not supported: cobol"},
        {KestrovaError::Query("bad node"), "Tree-sitter query error: bad node"},
        {KestrovaError::Serialization("eof"), "Serialization error: eof"},
        {KestrovaError::NotFound("abc"), "Not found: abc"},
        {KestrovaError::Other("abc"), "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
}

TEST(KestrovaError, KindsKeepDeclarationOrder) {
    using K = KestrovaError::Kind;
    // Both ends and two kinds between them are checked: one inserted before Other would move it
    // from 8 to 9.
    EXPECT_EQ(static_cast<int>(K::Io), 0);
    EXPECT_EQ(static_cast<int>(K::SearchIndex), 3);
    EXPECT_EQ(static_cast<int>(K::NotFound), 7);
    EXPECT_EQ(static_cast<int>(K::Other), 8);
    EXPECT_EQ(KestrovaError::NotFound("x").kind(), K::NotFound);
    EXPECT_EQ(KestrovaError::NotFound("x").message(), "x");
}

TEST(KestrovaError, IoFromErrnoCarriesOsText) {
    const auto err = KestrovaError::IoErrno(ENOENT);
    EXPECT_EQ(err.kind(), KestrovaError::Kind::Io);
    // The wording is glibc's for the default "C" locale, and ENOENT is 2 on Linux.
    EXPECT_EQ(err.to_string(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::core

/*
 * Holds the wildcard matcher, the line parser and the brace expander to tables of input and
 * expected result, and the indexed lookup to a slow search written out in the test. Rows are
 * independent of each other, so a new rule needs only a new row. The comparison of the two
 * searches carries no expected values of its own: it takes the wildcard matcher as the measure,
 * which the first table checks.
 */
#include "platform/walk/glob.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrova::platform::walk {
namespace {

TEST(Wildmatch, PathnameTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool want;
    };
    // These rows run with pathname set. In the row with five "[^eiu]" classes both sides are seven
    // characters long, so the slash is the one reason to fail. "**[!te]" accepts "ten" because 'n'
    // can be the last character, and "**[!ten]" leaves no character that could be. "[ten]" is one
    // character wide, so the whole word does not fit.
    const Case cases[] = {
        {"foo", "foo", true},
        {"foo", "bar", false},
        {"", "", true},
        {"???", "foo", true},
        {"??", "foo", false},
        {"*", "foo", true},
        {"f*", "foo", true},
        {"*f", "foo", false},
        {"*foo*", "foo", true},
        {"*ob*a*r*", "foobar", true},
        {"*ab", "aaaaaaabababab", true},
        {"foo\\*", "foo*", true},
        {"foo\\*bar", "foobar", false},
        {"f\\\\oo", "f\\oo", true},
        {"*[al]?", "ball", true},
        {"[ten]", "ten", false},
        {"**[!te]", "ten", true},
        {"**[!ten]", "ten", false},
        {"t[a-g]n", "ten", true},
        {"t[!a-g]n", "ten", false},
        {"t[!a-g]n", "ton", true},
        {"t[^a-g]n", "ton", true},
        {"a[]]b", "a]b", true},
        {"a[]-]b", "a-b", true},
        {"a[]a-]b", "aab", true},
        {"]", "]", true},
        {"foo*bar", "foo/baz/bar", false},
        {"foo**bar", "foo/baz/bar", false},
        {"foo/**/bar", "foo/baz/bar", true},
        {"foo/**/bar", "foo/bar", true},
        {"foo/**/**/bar", "foo/b/a/z/bar", true},
        {"foo?bar", "foo/bar", false},
        {"foo[/]bar", "foo/bar", false},
        {"f[^eiu][^eiu][^eiu][^eiu][^eiu]r", "foo/bar", false},
        {"**/foo", "foo", true},
        {"**/foo", "x/y/foo", true},
        {"**/foo", "x/y/foobar", false},
        {"foo/**", "foo/a/b", true},
        {"foo/**", "foo", false},
        {"*/foo", "bar/foo", true},
        {"*/foo", "a/bar/foo", false},
        {"[[:alpha:]][[:digit:]][[:upper:]]", "a1B", true},
        {"[[:digit:][:upper:][:space:]]", "a", false},
        {"[[:digit:][:upper:][:space:]]", "A", true},
        {"[a-c[:digit:]x-z]", "5", true},
        {"[[:xdigit:]]", "g", false},
        {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*",
         "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1", true},
        {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*",
         "-adobe-courier-bold-o-normal--12-120-75-75-X-70-iso8859-1", false},
        {"XXX/*/*/*/*/*/*/12/*/*/*/m/*/*/*",
         "XXX/adobe/courier/bold/o/normal//12/120/75/75/m/70/iso8859/1", true},
        {"**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt", true},
        {"**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz", false},
        {"a[b", "a[b", false},  // an unclosed class matches nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildmatch(c.pattern, c.text, true), c.want) << c.pattern << " ~ " << c.text;
    // Without the pathname rule '*' crosses '/'.
    EXPECT_TRUE(wildmatch("foo*bar", "foo/baz/bar", false));
}

TEST(Wildmatch, ManyStarsStayFast) {
    // The abort results keep this linear-ish rather than exponential.
    const std::string text(200, 'a');
    // The text has no 'b', so every split of it among the stars fails. The innermost star reaches
    // the end and returns kAbortAll, which each star above passes on at once. No time is measured:
    // without the aborts the test would simply run very long.
    EXPECT_FALSE(wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text, true));
}

TEST(ParseIgnoreLine, Table) {
    struct Case {
        const char* line;
        bool kept;
        const char* pattern;
        bool negated, dir_only, anchored;
    };
    // Only the first two columns count for rejected lines. "!" and "/" have nothing left once the
    // marker is taken off, while "\#hash" and "\!bang" keep their backslash in the pattern because
    // the matcher undoes it.
    const Case cases[] = {
        {"", false, "", false, false, false},
        {"# comment", false, "", false, false, false},
        {"\\#hash", true, "\\#hash", false, false, false},
        {"!keep.txt", true, "keep.txt", true, false, false},
        {"\\!bang", true, "\\!bang", false, false, false},
        {"build/", true, "build", false, true, false},
        {"/root.txt", true, "root.txt", false, false, true},
        {"a/b", true, "a/b", false, false, true},
        {"a/**/b/", true, "a/**/b", false, true, true},
        {"trail   ", true, "trail", false, false, false},
        {"esc\\ ", true, "esc\\ ", false, false, false},
        {"crlf\r", true, "crlf", false, false, false},
        {"!", false, "", false, false, false},
        {"/", false, "", false, false, false},
    };
    for (const auto& c : cases) {
        IgnorePattern p;
        ASSERT_EQ(parse_ignore_line(c.line, p), c.kept) << c.line;
        if (!c.kept) continue;
        EXPECT_EQ(p.pattern, c.pattern) << c.line;
        EXPECT_EQ(p.negated, c.negated) << c.line;
        EXPECT_EQ(p.dir_only, c.dir_only) << c.line;
        EXPECT_EQ(p.anchored, c.anchored) << c.line;
    }
}

TEST(IgnorePattern, DirOnlyAndAnchoring) {
    // The byte-order mark comes first, so pats[0] would not be "out" if it were kept.
    const auto pats = parse_ignore_text(
        "\xEF\xBB\xBF"
        "out/\n/top\nsub/x\n*.log\n");
    ASSERT_EQ(pats.size(), 4u);
    // "out/" has no slash inside and is compared with the last component, at any depth, but only
    // for folders.
    EXPECT_TRUE(pats[0].matches("a/out", "out", true));
    EXPECT_FALSE(pats[0].matches("a/out", "out", false));
    // "/top" and "sub/x" are anchored, so one folder more in front makes them fail.
    EXPECT_TRUE(pats[1].matches("top", "top", false));
    EXPECT_FALSE(pats[1].matches("a/top", "top", false));
    EXPECT_TRUE(pats[2].matches("sub/x", "x", false));
    EXPECT_FALSE(pats[2].matches("a/sub/x", "x", false));
    EXPECT_TRUE(pats[3].matches("deep/er/a.log", "a.log", false));
}

TEST(IgnoreMatcher, DecidesAsTryingEveryPatternLastFirstWould) {
    // Enough patterns to be looked up by name and extension; the same name and extension
    // under several patterns, negations, folder-only lines and multi-dot extensions.
    const std::string text =
        "*.log\n!keep.log\nbuild/\nbuild\n!build/\n*.tar.gz\n!*.gz\nout*\n*.py[cod]\n"
        "/top.txt\ndocs/*.md\n**/cache/**\n*~\n*.\n.env\n!.env\n*.log\nnode_modules/\n"
        "a?c.txt\n\\#lit\n*\n!*.rs\n!src/\n[]x]yz\n[[:a]bc]d\nq\\*r\n**/deep/**/f?.rs\nc1*/f3.*\n";
    const auto patterns = parse_ignore_text(text);
    // Keeps the list well past the 8 patterns from which the constructor fills its maps; a shorter
    // one would test only the list.
    ASSERT_GE(patterns.size(), 20u);
    const IgnoreMatcher matcher(patterns);
    const char* paths[] = {"a.log",       "keep.log",     "x/keep.log",  "build",       "sub/build",
                           "a.tar.gz",    "a.gz",         "tar.gz",      "output",      "out",
                           "m.pyc",       "m.py",         "top.txt",     "x/top.txt",   "docs/a.md",
                           "x/docs/a.md", "cache/x",      "a/cache/b/c", "file~",       "dot.",
                           ".env",        "node_modules", "abc.txt",     "#lit",        "main.rs",
                           "src",         "src/lib.rs",   "plain",       ".hidden.log", "log",
                           "x.LOG",       "a/b/c.tar.gz"};
    for (const char* path : paths) {
        const std::string_view rel = path;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
        // name.
        const std::string_view name = rel.substr(rel.rfind('/') + 1);
        // "src" shows why both are tried: as a file it falls to "*", as a folder to the later
        // "!src/".
        for (const bool is_dir : {false, true}) {
            const IgnorePattern* want = nullptr;
            for (auto it = patterns.rbegin(); it != patterns.rend() && !want; ++it) {
                // The wildcard matcher for every line, whatever its form.
                if (it->dir_only && !is_dir) continue;
                if (wildmatch(it->pattern, it->anchored ? rel : name, it->anchored)) want = &*it;
            }
            const IgnorePattern* got = matcher.last_match(rel, name, is_dir);
            // Compares the lines' text, not the pointers, because the matcher owns a copy of the
            // patterns.
            EXPECT_EQ(got ? got->original : "(none)", want ? want->original : "(none)")
                << path << (is_dir ? " (folder)" : "");
        }
    }
}

TEST(ExpandBraces, Table) {
    using V = std::vector<std::string>;
    EXPECT_EQ(expand_braces("*.{rs,toml}").value(), (V{"*.rs", "*.toml"}));
    // The order is part of the result: the first group changes slowest.
    EXPECT_EQ(expand_braces("{a,b}/{c,d}").value(), (V{"a/c", "a/d", "b/c", "b/d"}));
    EXPECT_EQ(expand_braces("plain").value(), (V{"plain"}));
    // A brace in a class or after a backslash opens no group, and the backslash stays in the
    // output.
    EXPECT_EQ(expand_braces("[{]x").value(), (V{"[{]x"}));
    EXPECT_EQ(expand_braces("\\{a,b}").value(), (V{"\\{a,b}"}));
    EXPECT_EQ(expand_braces("{,x}y").value(), (V{"y", "xy"}));
    EXPECT_FALSE(expand_braces("*.{rs").has_value());
    EXPECT_FALSE(expand_braces("{a,{b,c}}").has_value());
    EXPECT_FALSE(expand_braces("[abc").has_value());
    EXPECT_EQ(expand_braces("a}").value(), (V{"a}"}));
}

}  // namespace
}  // namespace kestrova::platform::walk

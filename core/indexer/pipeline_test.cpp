/*
 * Exercises the path from one file on disk to its ParsedFile, using real files written below the
 * fixture's `root`. Most cases go by path through the fixture's `parse`, while two open a folder
 * themselves and read through its handle. Three outcomes are kept apart: an error, a ParsedFile
 * marked as not parsed, and a parsed one whose content, hash, symbols, relations and diagnostics
 * are compared.
 */
#include "core/indexer/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/indexer/blake3.h"
#include "core/indexer/test_support.h"
#include "testing/read_log.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

// The hash expected of an empty file that was parsed, written out so that the expectation does not
// come from the hashing code under test.
constexpr const char* kEmptyHash =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// GoogleTest builds a new fixture for each test, so no test sees another's registry.
class PipelineTest : public IndexerTest {
  protected:
    languages::LanguageRegistry registry;

    // A failure is recorded but does not end the test: the caller gets a default ParsedFile and
    // goes on. Tests that expect an error must therefore call parse_single themselves. The message
    // reads `error()` only when the expectation fails, as GoogleTest evaluates it only then.
    ParsedFile parse(const fs::path& path) {
        auto parsed = parse_single(path, registry);
        EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
        return parsed ? std::move(*parsed) : ParsedFile{};
    }

    // Leaves out path and mtime, which a file that is not parsed still carries; callers check
    // those themselves.
    static void expect_not_parsed(const ParsedFile& f) {
        EXPECT_EQ(f.language, "");
        EXPECT_EQ(f.content, "");
        EXPECT_EQ(f.hash, "");
        EXPECT_TRUE(f.symbols.empty());
        EXPECT_TRUE(f.relations.empty());
        EXPECT_EQ(f.language_version, 0u);
    }
};

TEST_F(PipelineTest, ParsesARustFileWithHashAndMtime) {
    const fs::path file = root / "lib.rs";
    testing::write_file(file, "pub fn answer() -> u32 { 42 }\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const ParsedFile f = parse(file);
    EXPECT_EQ(f.path, file.string());
    EXPECT_EQ(f.language, "rust");
    EXPECT_EQ(f.content, "pub fn answer() -> u32 { 42 }\n");
    EXPECT_EQ(f.hash, hash_hex(f.content));
    EXPECT_EQ(f.mtime, st.st_mtim.tv_sec);
    // Taken from the registry rather than written as a number, so raising the language's version
    // does not break the test.
    EXPECT_EQ(f.language_version, registry.candidates("rs").front()->version);
    ASSERT_EQ(f.symbols.size(), 1u);
    EXPECT_EQ(f.symbols[0].name, "answer");
    // A symbol at the top level has its entry in the parent list too.
    ASSERT_EQ(f.parents.size(), 1u);
}

// The size gate: exactly the limit is read, one byte more is not, whatever the mtime.
TEST_F(PipelineTest, SizeLimitIsInclusive) {
    // The code replaces 12 spaces with 12 characters, so the text stays at exactly 2,097,152
    // bytes; the extra space below makes the other file 2,097,153.
    std::string text(kMaxFileSize, ' ');
    text.replace(0, 12, "fn edge() {}");
    testing::write_file(root / "at.rs", text);
    testing::write_file(root / "over.rs", text + " ");
    const ParsedFile at = parse(root / "at.rs");
    EXPECT_EQ(at.language, "rust");
    EXPECT_EQ(at.content.size(), kMaxFileSize);
    const ParsedFile over = parse(root / "over.rs");
    expect_not_parsed(over);
    EXPECT_GT(over.mtime, 0);
}

// The source read, by path and through a folder's handle, lands where the kernel copies
// fastest: each read at its file offset's place within a cache line.
TEST_F(PipelineTest, ReadsLandAtTheirFileOffsetsPlaceInACacheLine) {
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (const std::size_t size : {std::size_t{40}, std::size_t{20'000}, kMaxFileSize}) {
        std::string text(size, ' ');
        text.replace(0, 12, "fn edge() {}");
        const std::string name = std::to_string(size) + ".rs";
        testing::write_file(root / name, text);
        testing::ReadLog log;
        EXPECT_EQ(parse(root / name).content, text);
        // With no unchanged test given, nothing can count as current, so the inner optional must
        // hold a file.
        auto through = parse_at_if_changed(dir, name, root / name, registry, nullptr);
        ASSERT_TRUE(through.has_value() && through->has_value());
        EXPECT_EQ((*through)->content, text);
        // An empty list of misplaced reads proves something only if reads were logged, so at least
        // one for each route is required first.
        EXPECT_GE(log.of(root / name).size(), 2u) << size;  // by path and by handle
        EXPECT_EQ(log.misplaced(root / name), "") << size;
    }
    ::close(dir);
}

TEST_F(PipelineTest, FilesThatAreNotParsed) {
    // Each file is refused for a different reason: bytes that are not UTF-8, an extension in the
    // wrong case, an unknown extension, a folder under a source name, and too deep nesting.
    testing::write_file(root / "bad.rs", "fn x() {}\n\xff\xfe\n");
    testing::write_file(root / "upper.RS", "fn x() {}\n");
    testing::write_file(root / "notes.unknownext", "fn x() {}\n");
    fs::create_directories(root / "folder.rs");
    // Nested beyond the extraction's depth limit.
    testing::write_file(root / "deep.js", std::string(60000, '[') + std::string(60000, ']'));
    for (const char* name : {"bad.rs", "upper.RS", "notes.unknownext", "folder.rs", "deep.js"}) {
        SCOPED_TRACE(name);
        const ParsedFile f = parse(root / name);
        expect_not_parsed(f);
        EXPECT_EQ(f.path, (root / name).string());
        EXPECT_GT(f.mtime, 0);
    }
}

// A FIFO under a source name would block a plain open and read forever; it is not a
// regular file, so it is never opened.
TEST_F(PipelineTest, FifoIsNotRead) {
    const fs::path fifo = root / "pipe.rs";
    // Nothing opens the FIFO for writing, so a regression here would show as a hang rather than a
    // failed expectation.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect_not_parsed(parse(fifo));
}

TEST_F(PipelineTest, LinkToASourceFileIsFollowed) {
    testing::write_file(root / "real.py", "def f():\n    pass\n");
    fs::create_symlink(root / "real.py", root / "link.py");
    const ParsedFile f = parse(root / "link.py");
    EXPECT_EQ(f.language, "python");
    // The result keeps the name it was asked for, not the link's target.
    EXPECT_EQ(f.path, (root / "link.py").string());
}

// Through a folder's handle: the file that folder holds is read even after the folder was
// renamed and a link to another folder put in its place, and a link where a file was listed
// is not followed.
TEST_F(PipelineTest, ReadThroughTheFolderHandle) {
    testing::write_file(root / "sub" / "a.rs", "fn inside() {}\n");
    testing::write_file(root / "other" / "a.rs", "fn outside() {}\n");
    testing::write_file(root / "other" / "b.rs", "fn linked() {}\n");
    // Must be opened before the rename: the handle stays with the folder itself, which is then
    // called `moved`, while the name `sub` comes to lead to `other`.
    const int dir = ::open((root / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    fs::rename(root / "sub", root / "moved");
    fs::create_directory_symlink(root / "other", root / "sub");
    fs::create_symlink(root / "other" / "b.rs", root / "moved" / "b.rs");

    // The path only labels the result here; the bytes come from the handle and the name.
    auto through = parse_at_if_changed(dir, "a.rs", root / "sub" / "a.rs", registry, nullptr);
    ASSERT_TRUE(through.has_value()) << through.error().to_string();
    ASSERT_TRUE(through->has_value());
    EXPECT_EQ((*through)->content, "fn inside() {}\n");
    EXPECT_EQ((*through)->path, (root / "sub" / "a.rs").string());
    EXPECT_EQ(parse(root / "sub" / "a.rs").content, "fn outside() {}\n");  // by its path text

    auto link = parse_at_if_changed(dir, "b.rs", root / "sub" / "b.rs", registry, nullptr);
    ASSERT_TRUE(link.has_value()) << link.error().to_string();
    // A refused link still gives a ParsedFile, since an empty optional is kept for an unchanged
    // file.
    ASSERT_TRUE(link->has_value());
    expect_not_parsed(**link);
    ::close(dir);
}

TEST_F(PipelineTest, MissingFile) {
    auto known = parse_single(root / "gone.rs", registry);
    ASSERT_FALSE(known.has_value());
    EXPECT_EQ(known.error().kind(), KestrovaError::Kind::Io);
    EXPECT_EQ(known.error().to_string(), "I/O error: No such file or directory (os error 2)");

    // Without a language for the extension, a missing file is not an error but merely not parsed,
    // with 0 as its mtime.
    const ParsedFile unknown = parse(root / "gone.unknownext");
    expect_not_parsed(unknown);
    EXPECT_EQ(unknown.mtime, 0);
}

TEST_F(PipelineTest, EmptyFileHash) {
    testing::write_file(root / "empty.py", "");
    const ParsedFile f = parse(root / "empty.py");
    // An empty file still counts as parsed, so it has a language and a hash.
    EXPECT_EQ(f.language, "python");
    EXPECT_EQ(f.hash, kEmptyHash);
}

TEST_F(PipelineTest, RelationSourcesAreTheSmallestEnclosingSymbol) {
    testing::write_file(root / "m.py",
                        "import os\n"
                        "print(len('x'))\n"
                        "class Box:\n"
                        "    def open(self):\n"
                        "        return helper()\n");
    const ParsedFile f = parse(root / "m.py");
    auto find_relation = [&](const std::string& target) {
        return std::find_if(f.relations.begin(), f.relations.end(),
                            [&](const auto& r) { return r.target_name == target; });
    };
    auto helper = find_relation("helper");
    ASSERT_NE(helper, f.relations.end());
    ASSERT_TRUE(helper->source_symbol.has_value());
    EXPECT_EQ(f.symbols[*helper->source_symbol].name, "open");
    auto print = find_relation("print");
    ASSERT_NE(print, f.relations.end());
    // A call at module level has no enclosing symbol, so its source stays empty.
    EXPECT_FALSE(print->source_symbol.has_value());
}

TEST_F(PipelineTest, DiagnosticsOnlyWhereTheLanguageReportsThem) {
    const std::string broken = "int f( { {{ ]] class ;;; (\n";
    for (const char* name : {"b.c", "b.cpp", "b.cs"}) {
        testing::write_file(root / name, broken);
        SCOPED_TRACE(name);
        const ParsedFile f = parse(root / name);
        // Shows that the file was parsed; otherwise the empty diagnostics would prove nothing.
        EXPECT_FALSE(f.language.empty());
        EXPECT_TRUE(f.diagnostics.empty());
    }
    testing::write_file(root / "b.py", "def f(:\n  pass\n");
    EXPECT_FALSE(parse(root / "b.py").diagnostics.empty());
}

TEST_F(PipelineTest, CssAnimationRelationsComeLast) {
    testing::write_file(root / "s.css",
                        "@keyframes spin { from { color: red; } }\n"
                        ".a { animation: spin 1s; color: var(--main); }\n");
    // In the text the animation stands before `var(--main)`, yet its relation must come last: the
    // order does not simply follow the source position.
    const ParsedFile f = parse(root / "s.css");
    ASSERT_GE(f.relations.size(), 2u);
    const auto& last = f.relations.back();
    EXPECT_EQ(last.target_name, "spin");
    EXPECT_EQ(last.kind, languages::RelationKind::Calls);
    const auto var_ref = std::find_if(f.relations.begin(), f.relations.end(),
                                      [](const auto& r) { return r.target_name == "--main"; });
    ASSERT_NE(var_ref, f.relations.end());
    // With two relations, for example, the variable's must be at index 0, since 0 < 1 holds and 1
    // < 1 does not.
    EXPECT_LT(var_ref - f.relations.begin(), static_cast<long>(f.relations.size()) - 1);
}

TEST_F(PipelineTest, ExtensionOf) {
    // Only the last dot of the final component counts: `b.tar.gz` gives `gz`, while the dot in the
    // folder `a.d` gives nothing. Case is kept, which is why `upper.RS` above finds no language.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.ts", "ts"}, {"a/.bashrc", ""}, {"a/b.tar.gz", "gz"}, {"a/b", ""},
        {"a/b.", ""},     {"a/B.RS", "RS"},  {"a.d/b", ""},        {"a/b.\xff", ""},
    };
    for (const auto& [path, ext] : cases) EXPECT_EQ(extension_of(path), ext) << path;
}

}  // namespace
}  // namespace kestrova::core

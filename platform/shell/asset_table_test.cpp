/*
 * Checks an asset table and the request handling built on it from two sides. The generated fixture
 * table is compared with the folder of files read from disk while the test runs, so the expected
 * bytes never come from the table itself. Cases that folder cannot supply use a small table
 * compressed and indexed in memory. The later tests go through serve_asset, where a URL becomes a
 * path, the path a file or the entry page, and the file a body with a content type.
 */
#include "platform/shell/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "platform/shell/asset_protocol.h"

namespace kestrova::platform::shell {
// Declared outside the unnamed namespace below, because in there it would name a separate function
// private to this file and the link would fail.
const AssetTable& fixture_assets();
}

namespace kestrova::platform::shell {
namespace {

namespace fs = std::filesystem;

// Maps each regular file to its raw bytes, under the key form the table uses: a leading slash,
// then the path relative to the fixture root.
std::map<std::string, std::string> read_fixture_folder() {
    std::map<std::string, std::string> files;
    const fs::path root = KESTROVA_SHELL_FIXTURE_DIR;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        // An empty file inserts nothing and sets the stream's fail bit. That does not spread,
        // since ss is new for each file and str() still gives an empty string.
        ss << in.rdbuf();
        // generic_string() keeps forward slashes on any platform, so icons/dot.png under the root
        // becomes "/icons/dot.png".
        files["/" + fs::relative(e.path(), root).generic_string()] = ss.str();
    }
    return files;
}

// Builds the quoted form a content security policy uses for a script hash. The 32 digest bytes
// encode to 44 base64 characters; with the 8 of 'sha256- and the closing quote that makes 53, the
// length the hash list test expects.
std::string sha256_csp(const std::string& bytes) {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    // EVP_EncodeBlock also writes a terminating NUL, 45 bytes here, but leaves it out of the count
    // it returns.
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, d, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// A table assembled at run time, for cases the generated fixture cannot show (corrupt streams,
// a missing entry page).
struct OwnedTable {
    // These vectors own what the table refers to. Each row holds a raw pointer into streams, so
    // streams must stay unchanged while the table is in use, and a copied OwnedTable would have
    // rows pointing into the original.
    std::vector<std::string> paths;
    std::vector<std::string> streams;
    std::vector<AssetRow> rows;
    std::vector<Displacement> disps;
    AssetTable table;

    explicit OwnedTable(const std::map<std::string, std::string>& compressed) {
        // Both vectors are filled before a row is made: a later push_back could reallocate streams
        // and move short strings, leaving row pointers dangling.
        for (const auto& [p, s] : compressed) {
            paths.push_back(p);
            streams.push_back(s);
        }
        const auto index = build_perfect_hash(paths);
        // The values of index.slots are key indices listed in slot order, so pushing rows in this
        // order puts each one at the position its hash leads to.
        for (size_t slot : index.slots) {
            rows.push_back(AssetRow{paths[slot],
                                    reinterpret_cast<const unsigned char*>(streams[slot].data()),
                                    streams[slot].size()});
        }
        disps = index.displacements;
        table = AssetTable{index.seed, disps, rows, {}};
    }
};

TEST(AssetTable, EveryFileOfTheFolderIsReachableWithItsBytes) {
    const auto files = read_fixture_folder();
    const AssetTable& t = fixture_assets();
    // Equal counts, together with the lookup of each file below, leave no room for a row that has
    // no file behind it.
    ASSERT_EQ(t.rows.size(), files.size());
    // One displacement per five keys, rounded up: 5 files need 1 and 6 need 2.
    EXPECT_EQ(t.displacements.size(), (files.size() + 4) / 5);
    for (const auto& [path, bytes] : files) {
        const auto got = t.get(path);
        ASSERT_TRUE(got.has_value()) << path;
        EXPECT_EQ(*got, bytes) << path;
    }
    // The hash formula gives a slot for an unknown path too, so a miss has to be settled by
    // comparing the stored path, in length and in bytes.
    EXPECT_EQ(t.find("/missing.js"), nullptr);
    EXPECT_EQ(t.find("/index.htm"), nullptr);
    EXPECT_EQ(t.find("/index.htmX"), nullptr);  // same length as a real key, other bytes
    EXPECT_EQ(t.find(""), nullptr);
}

TEST(AssetTable, ScriptHashListEqualsTheScriptFiles) {
    // A multiset ignores order but keeps repeats, so two scripts with equal contents must appear
    // twice in the table's list as well.
    std::multiset<std::string> expected;
    for (const auto& [path, bytes] : read_fixture_folder()) {
        if (path.ends_with(".js")) expected.insert(sha256_csp(bytes));
    }
    std::multiset<std::string> got;
    for (const auto& h : fixture_assets().csp_hashes("/index.html")) {
        EXPECT_EQ(h.kind, CspHashKind::Script);
        EXPECT_EQ(h.value.size(), 53u);
        got.insert(std::string(h.value));
    }
    EXPECT_EQ(got, expected);
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
    const AssetTable& t = fixture_assets();
    const AssetRow* css = t.find("/icons/folders/css.svg");
    const AssetRow* sass = t.find("/icons/folders/sass.svg");
    const AssetRow* styles = t.find("/icons/folders/styles.svg");
    ASSERT_TRUE(css && sass && styles);
    EXPECT_EQ(css->data, sass->data);
    EXPECT_EQ(css->data, styles->data);
    // Without this, a table whose rows all had the same pointer would pass the checks above.
    EXPECT_NE(css->data, t.find("/index.html")->data);
    EXPECT_EQ(*t.get("/icons/folders/css.svg"), *t.get("/icons/folders/styles.svg"));
}

TEST(AssetTable, PerfectHashPlacesEveryKeyOnItsOwnSlot) {
    // The sizes cover no keys, where there are no displacements and the slot loop never divides by
    // zero, and both sides of a step in the displacement count: 5 keys give 1, 6 give 2.
    for (size_t n : {0u, 1u, 2u, 5u, 6u, 97u, 400u}) {
        std::vector<std::string> keys;
        for (size_t i = 0; i < n; ++i)
            keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
        const auto index = build_perfect_hash(keys);
        ASSERT_EQ(index.slots.size(), n);
        EXPECT_EQ(index.displacements.size(), (n + 4) / 5);
        // Since the indices come from n keys, n distinct values mean no key was lost or placed
        // twice.
        std::set<size_t> seen(index.slots.begin(), index.slots.end());
        EXPECT_EQ(seen.size(), n);
        for (size_t slot = 0; slot < n; ++slot) {
            const std::string& key = keys[index.slots[slot]];
            // Repeats a lookup by hand: g picks the displacement pair, the pair shifts f1 and f2,
            // and the remainder by n must be the slot the builder chose for this key.
            const PathHashes h = hash_path(index.seed, key);
            const Displacement d = index.displacements[h.g % index.displacements.size()];
            EXPECT_EQ(displace(h.f1, h.f2, d.d1, d.d2) % n, slot) << key;
        }
    }
}

TEST(AssetTable, CorruptOrTruncatedStreamCountsAsAbsent) {
    const std::string good = brotli_compress("<p>entry</p>");
    std::string flipped = brotli_compress(std::string(5000, 'x') + "tail");
    flipped[flipped.size() / 2] ^= 0x55;
    const std::string whole = brotli_compress("0123456789abcdef0123456789");
    OwnedTable owned({{"/index.html", good},
                      {"/broken.js", flipped},
                      {"/cut.js", whole.substr(0, whole.size() - 2)},
                      {"/extra.js", whole + "junk"},
                      {"/empty.js", ""}});
    EXPECT_EQ(owned.table.get("/index.html"), "<p>entry</p>");
    EXPECT_FALSE(owned.table.get("/cut.js").has_value());
    // A complete stream followed by extra bytes is refused too, so decoding must end exactly where
    // the input ends.
    EXPECT_FALSE(owned.table.get("/extra.js").has_value());
    // Zero bytes are not a compressed empty file: even that takes at least one byte in Brotli.
    EXPECT_FALSE(owned.table.get("/empty.js").has_value());
    // The request falls through to the entry page.
    const AssetResponse r = serve_asset(owned.table, "kestrova://localhost/cut.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>entry</p>");
    // The type follows the page that answers, not the .js in the request.
    EXPECT_EQ(r.content_type, "text/html");
}

TEST(AssetTable, LargeFilesRoundTrip) {
    std::string big;
    // The pattern repeats after 251 bytes, so the stream is far smaller than the 300000 bytes it
    // must expand to.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 131) % 251);
    const std::string stream = brotli_compress(big, 5);
    const auto back =
        brotli_decompress({reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, big);
}

struct ServeCase {
    std::string url;
    std::string expect_file;  // the fixture file whose bytes answer
    std::string content_type;
};

// The query or fragment is cut at whichever mark comes first, and percent escapes are decoded
// before lookup. A path without a file may match once .html is added, as /testing-lab does;
// otherwise the entry page answers with status 200. The origin must match as a whole, so
// localhost.other does not pass as localhost.
TEST(AssetProtocol, ServesByTheFallbackKeys) {
    const auto files = read_fixture_folder();
    const std::vector<ServeCase> cases = {
        {"kestrova://localhost/", "/index.html", "text/html"},
        {"kestrova://localhost", "/index.html", "text/html"},
        {"kestrova://localhost/settings/models", "/index.html", "text/html"},
        {"kestrova://localhost/assets/main-Abc123.js?v=2#x", "/assets/main-Abc123.js",
         "text/javascript"},
        {"kestrova://localhost/assets/main-Abc123.js#frag?x", "/assets/main-Abc123.js",
         "text/javascript"},
        {"kestrova://localhost/ai-providers-icons/claude-code%20(Copy).svg",
         "/ai-providers-icons/claude-code (Copy).svg", "image/svg+xml"},
        {"kestrova://localhost/frame-libs/", "/index.html", "text/html"},
        {"kestrova://localhost/frame-libs/index.json", "/frame-libs/index.json",
         "application/json"},
        {"kestrova://localhost/testing-lab", "/testing-lab.html", "text/html"},
        {"kestrova://localhost/assets/style-X1.css", "/assets/style-X1.css", "text/css"},
        {"kestrova://localhost/icons/dot.png", "/icons/dot.png", "image/png"},
        {"kestrova://localhost/fonts/inter.woff2", "/fonts/inter.woff2", "application/font-woff"},
        {"kestrova://localhost/fonts/inter.woff", "/fonts/inter.woff", "application/font-woff"},
        {"kestrova://localhost/fonts/mono.ttf", "/fonts/mono.ttf", "application/font-sfnt"},
        {"kestrova://localhost/assets/kestrova-uv.wasm", "/assets/kestrova-uv.wasm",
         "application/wasm"},
        {"kestrova://localhost/notes.txt", "/notes.txt", "text/plain"},
        {"kestrova://localhost/config/metal.json", "/config/metal.json", "application/json"},
        // Another origin leaves an empty path, which is the entry page.
        {"http://example.invalid/assets/main-Abc123.js", "/index.html", "text/html"},
        {"kestrova://localhost.other/assets/main-Abc123.js", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        const AssetResponse r = serve_asset(fixture_assets(), c.url);
        EXPECT_EQ(r.status, 200) << c.url;
        // at() throws if the fixture folder lacks the expected file, so a missing fixture fails
        // the test instead of comparing with an empty string.
        EXPECT_EQ(r.body, files.at(c.expect_file)) << c.url;
        EXPECT_EQ(r.content_type, c.content_type) << c.url;
    }
}

// The message shows the path after normalising: /nothing/here/?q=1 loses its query and outer
// slashes, and a bare / is already index.html. A file that exists is still served without an entry
// page.
TEST(AssetProtocol, MissingEntryPageGives500WithThePath) {
    OwnedTable owned({{"/app.js", brotli_compress("1")}});
    const AssetResponse r = serve_asset(owned.table, "kestrova://localhost/nothing/here/?q=1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "asset not found: nothing/here");
    EXPECT_EQ(serve_asset(owned.table, "kestrova://localhost/").body,
              "asset not found: index.html");
    EXPECT_EQ(serve_asset(owned.table, "kestrova://localhost/app.js").body, "1");
}

// The query goes first, then the leading slash and a single trailing one, so a// keeps one slash;
// an empty result becomes index.html. After decoding, a byte that is not valid UTF-8 turns into
// the replacement character, while an incomplete escape such as %4 stays as written.
TEST(AssetProtocol, RequestPathRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"kestrova://localhost/", "index.html"},
        {"kestrova://localhost", "index.html"},
        {"kestrova://localhost/a/b/", "a/b"},
        {"kestrova://localhost/a//", "a/"},
        {"kestrova://localhost/%E2%82%AC.svg", "\xE2\x82\xAC.svg"},
        {"kestrova://localhost/bad%FF.js", "bad\xEF\xBF\xBD.js"},
        {"kestrova://localhost/half%4", "half%4"},
        {"kestrova://localhost/%2F", "/"},  // decoding happens after the slash rules
        {"kestrova://localhost/?x=/y", "index.html"},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(asset_request_path(url), path) << url;
}

TEST(AssetProtocol, ContentTypeBySignatureThenExtension) {
    // The .svg extension wins over the bytes; for other names a known signature wins over the
    // extension, so PNG bytes in a .js file are image/png. Unknown or absent extensions give
    // text/html, and a dot in a directory name does not count as one.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/a.svg", "\x89PNG\r\n\x1a\n....", "image/svg+xml"},
        {"/a.js", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/a.less", "x", "text/css"},
        {"/a.csv", "x", "text/csv"},
        {"/a.ico", "x", "image/vnd.microsoft.icon"},
        {"/a.mjs", "x", "text/javascript"},
        {"/a.jsonld", "{}", "application/ld+json"},
        {"/a.bin", "x", "application/octet-stream"},
        {"/a.rtf", "x", "application/rtf"},
        {"/a.mp4", "x", "video/mp4"},
        {"/a.unknown", "x", "text/html"},
        {"/noext", "x", "text/html"},
        {"/dir.v2/noext", "x", "text/html"},
    };
    for (const auto& [path, bytes, type] : cases)
        EXPECT_EQ(content_type_for(path, bytes), type) << path;
    // Built by length because the data contains zero bytes, at which a plain literal would be cut;
    // 40 bytes reach past offset 35, the last one set.
    std::string eot(40, '\0');
    eot[8] = 0x01;
    eot[9] = 0x00;
    eot[10] = 0x02;
    eot[34] = 'L';
    eot[35] = 'P';
    EXPECT_EQ(content_type_for("/f.eot", eot), "application/octet-stream");
}

}  // namespace
}  // namespace kestrova::platform::shell

// check_errors on a project opened inside a larger one (a crate of a monorepo, a package of a
// hoisted JavaScript monorepo), with the real cargo and tsc: the findings are the ones the
// checker gives when run by hand in the opened folder, and nothing above that folder changes.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/diagnostics/check.h"
#include "agent_tools/libraries/diagnostics/confine.h"
#include "agent_tools/libraries/diagnostics/parse.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::diagnostics {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The program `name` on the PATH, where it really lives; none when it is missing.
std::optional<fs::path> installed(const std::string& name) {
    const std::string found = testing::sh("command -v " + name + " || true");
    if (found.empty()) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(found.substr(0, found.find('\n')), ec);
    if (ec) return std::nullopt;
    return real;
}

// Everything beneath `top` but the folder `opened` and what lies in it: each entry's path, kind,
// size and time of change, so that any write, making or removal shows.
std::string listing_above(const fs::path& top, const fs::path& opened) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path() == opened) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        out += fmt::format("{} {:o} {} {}.{:09}\n", fs::relative(it->path(), top).string(),
                           st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size, st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec);
    }
    return out;
}

// A finding as the comparison reads it: file (relative to the opened folder), line, column,
// severity and code.
std::string finding(const std::string& path, uint64_t line, uint64_t col,
                    const std::string& severity, const std::optional<std::string>& code) {
    return fmt::format("{}:{}:{} {} {}", path, line, col, severity, code.value_or("-"));
}

std::vector<std::string> tool_findings(const Json& result) {
    std::vector<std::string> out;
    for (const auto& d : result["diagnostics"]) {
        std::optional<std::string> code;
        if (d.contains("code")) code = d["code"].get<std::string>();
        out.push_back(finding(d["path"], d["line"], d["col"], d["severity"], code));
    }
    return out;
}

// What cargo run by hand in `dir` finds, its files named relative to `dir`: cargo names them
// from the workspace's root it finds there (asked of cargo by hand too), or absolutely.
std::vector<std::string> cargo_by_hand(const fs::path& dir) {
    const std::string cd = "cd " + testing::quote(dir) + " && ";
    std::string root = testing::sh(cd + "cargo locate-project --workspace --message-format plain");
    root = fs::path(root.substr(0, root.find('\n'))).parent_path().string();
    const std::string out =
        testing::sh(cd + "cargo check --offline --message-format=json --quiet 2>/dev/null; true");
    std::vector<std::string> found;
    for (const auto& line : lines_of(out)) {
        auto d = parse_cargo_line(line);
        if (!d) continue;
        fs::path p(d->path);
        if (p.is_relative()) p = fs::path(root) / p;
        found.push_back(finding(p.lexically_normal().lexically_relative(dir).string(), d->line,
                                d->col, d->severity, d->code));
    }
    return found;
}

// What tsc run by hand in `dir` finds, as the user's `npx tsc` there runs it: the compiler in
// the nearest node_modules above.
std::vector<std::string> tsc_by_hand(const fs::path& dir, const fs::path& compiler,
                                     const std::string& mode = "--noEmit") {
    const std::string out =
        testing::sh("cd " + testing::quote(dir) + " && node " + testing::quote(compiler) + " " +
                    mode + " --pretty false; true");
    std::vector<std::string> found;
    for (const auto& line : lines_of(out)) {
        auto d = parse_tsc_line(line);
        if (!d) continue;
        found.push_back(finding(fs::path(d->path).lexically_normal().string(), d->line, d->col,
                                d->severity, d->code));
    }
    return found;
}

constexpr std::string_view kCrate =
    "[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";

class OpenedInside : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("XDG_CACHE_HOME", (tmp_.path() / "cache").string());
        env_.set("CARGO_HOME", (tmp_.path() / "cargo-home").string());
    }

    CheckErrorsTool tool() const {
        const char* path = ::getenv("PATH");
        std::optional<std::string> p;
        if (path) p = path;
        return CheckErrorsTool([p] { return p; });
    }

    Json check(const fs::path& opened, Json params,
               std::optional<CheckErrorsTool> with = std::nullopt) {
        auto got = (with ? *with : tool()).execute(std::move(params), ExecutionContext(opened));
        EXPECT_TRUE(got.has_value()) << got.error().to_string();
        return got.value_or(Json());
    }

    // A crate `name` in `dir` with the source `lib`.
    void crate(const fs::path& dir, const std::string& name, const std::string& lib,
               const std::string& more = "") {
        testing::write_file(dir / "Cargo.toml", fmt::format(kCrate, name) + more);
        testing::write_file(dir / "src/lib.rs", lib);
    }

    // Two projects of local crates, each with a cargo configuration at its top that makes an
    // unused variable an error (read by hand, so it must be read by the check too):
    //   mono/   a workspace of crates/* (crates/a uses crates/b) excluding crates/x, and inside
    //           it, not a member, the workspace inner/ of inner/m;
    //   plain/  a crate holding another crate, inner/, with no workspace above.
    void make_projects(const fs::path& top) {
        const std::string config = "[build]\nrustflags = [\"-D\", \"unused-variables\"]\n";
        // rustc tells unused variables only of a crate without type errors.
        const std::string broken = "pub fn f() -> u32 {\n    \"text\"\n}\n";
        const std::string unused = "pub fn f() -> u32 {\n    let unused = 1;\n    2\n}\n";
        testing::write_file(top / "mono/Cargo.toml",
                            "[workspace]\nmembers = [\"crates/*\"]\nexclude = [\"crates/x\"]\n"
                            "resolver = \"2\"\n");
        testing::write_file(top / "mono/.cargo/config.toml", config);
        crate(top / "mono/crates/a", "a", "pub fn g() -> u32 {\n    b::h()\n}\n" + broken,
              "\n[dependencies]\nb = { path = \"../b\" }\n");
        crate(top / "mono/crates/b", "b", "pub fn h() -> u32 { 1 }\nfn helper() {}\n");
        crate(top / "mono/crates/x", "x", broken);
        testing::write_file(top / "mono/inner/Cargo.toml",
                            "[workspace]\nmembers = [\"m\"]\nresolver = \"2\"\n");
        crate(top / "mono/inner/m", "m", unused);
        crate(top / "plain", "plain", "pub fn p() {}\n");
        testing::write_file(top / "plain/.cargo/config.toml", config);
        crate(top / "plain/inner", "inner", unused);
    }

    // The top of a JavaScript monorepo at `top` whose packages are hoisted: the workspaces
    // listed in its package.json, and its node_modules holding the installed tsc's TypeScript
    // package.
    static void hoisted_monorepo(const fs::path& top) {
        // The TypeScript package the installed tsc belongs to (`<package>/bin/tsc`).
        const fs::path typescript = installed("tsc")->parent_path().parent_path();
        ASSERT_TRUE(fs::exists(typescript / "package.json")) << typescript;
        testing::write_file(top / "package.json",
                            "{ \"private\": true, \"workspaces\": [\"packages/*\"] }\n");
        fs::create_directories(top / "node_modules");
        fs::create_directory_symlink(typescript, top / "node_modules/typescript");
    }

    testing::TempDir tmp_;
    testing::EnvOverride env_;
};

// The four shapes of a crate opened inside a larger project, each with a cargo configuration
// above: the findings are cargo's by hand in that folder (a file of another member named from
// the opened folder, `../b/src/lib.rs`), the build goes to the opened folder's target/ (the
// workspace's lies outside it, or is its own), a lock file above is only read, and nothing
// above the opened folder changes.
TEST_F(OpenedInside, ACrateIsCheckedAsByHandInItsFolder) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    const fs::path top = tmp_.path() / "projects", copy = tmp_.path() / "by-hand";
    make_projects(top);
    // The workspaces above hold an up-to-date lock file, as a project's repository does.
    for (const char* root : {"mono", "mono/inner"})
        testing::sh("cd " + testing::quote(top / root) + " && cargo generate-lockfile --offline");
    fs::copy(top, copy, fs::copy_options::recursive);
    struct Case {
        std::string opened;
        std::vector<std::string> must;  // findings the comparison must hold
    };
    const std::vector<Case> cases = {
        {"mono/crates/a", {"src/lib.rs:5:5 error E0308", "../b/src/lib.rs:2:4 warning dead_code"}},
        {"mono/crates/x", {"src/lib.rs:2:5 error E0308"}},
        {"mono/inner/m", {"src/lib.rs:2:9 error unused_variables"}},
        {"plain/inner", {"src/lib.rs:2:9 error unused_variables"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opened);
        const fs::path opened = top / c.opened;
        const auto by_hand = cargo_by_hand(copy / c.opened);
        for (const auto& f : c.must)
            EXPECT_NE(std::find(by_hand.begin(), by_hand.end(), f), by_hand.end()) << f;
        const std::string before = listing_above(top, opened);
        const Json got = check(opened, {{"language", "rust"}});
        EXPECT_EQ(tool_findings(got), by_hand) << got.dump();
        EXPECT_EQ(got["ok"], false);
        EXPECT_EQ(listing_above(top, opened), before);
        EXPECT_TRUE(fs::is_directory(opened / "target/debug"));
        EXPECT_EQ(got.dump().find(tmp_.path().string()), std::string::npos) << got.dump();
    }
}

// A lock file above the opened folder that cargo would have to write: cargo's words, named
// from the opened folder, and the advice to run `cargo check` once in the workspace's root;
// nothing above changes, and the check leaves no build folder behind.
TEST_F(OpenedInside, ALockFileAboveThatMustChangeAsksForCargoCheckThere) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    if (!can_confine(true)) GTEST_SKIP() << "without Landlock cargo writes the lock file above";
    const fs::path top = tmp_.path() / "projects";
    make_projects(top);
    const fs::path opened = top / "mono/crates/a";
    const std::string before = listing_above(top, opened);
    const Json got = check(opened, {{"language", "rust"}});
    ASSERT_EQ(got["diagnostics"].size(), 1u) << got.dump();
    const Json& d = got["diagnostics"][0];
    EXPECT_EQ(d["path"], "Cargo.toml");
    const std::string message = d["message"];
    EXPECT_NE(message.find("failed to write ../../Cargo.lock"), std::string::npos) << message;
    EXPECT_NE(message.find("run `cargo check` once in ../.."), std::string::npos) << message;
    EXPECT_EQ(got.dump().find(tmp_.path().string()), std::string::npos) << got.dump();
    EXPECT_EQ(listing_above(top, opened), before);
    EXPECT_FALSE(fs::exists(top / "mono/Cargo.lock"));
}

// Opened at the top, with cargo's own answer for which workspace a crate belongs to: a crate
// the root excludes is its own workspace (its files named from its folder, its build in its own
// target/), and a crate whose package.workspace names a sibling builds in that workspace's
// target/ and keeps its lock file there, with a lock file or without one.
TEST_F(OpenedInside, CargoNamesTheWorkspaceOfTheCrateChecked) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    const fs::path top = tmp_.path() / "projects", copy = tmp_.path() / "by-hand";
    make_projects(top);
    crate(top / "pw/app", "app", "pub fn f() -> u32 {\n    \"text\"\n}\n",
          "workspace = \"../platform\"\n");
    testing::write_file(top / "pw/platform/Cargo.toml",
                        "[workspace]\nmembers = [\"../app\"]\nresolver = \"2\"\n");
    fs::copy(top, copy, fs::copy_options::recursive);
    struct Case {
        std::string opened;
        std::string path;
        std::string target;  // where the build goes, below the opened folder
        bool with_lock;
    };
    const std::vector<Case> cases = {
        {"mono", "crates/x", "crates/x/target", false},
        {"pw", "app", "platform/target", false},
        {"pw", "app", "platform/target", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opened + " " + c.path + (c.with_lock ? " with a lock file" : ""));
        const fs::path opened = top / c.opened;
        for (const fs::path& t : {opened / "target", opened / c.target}) fs::remove_all(t);
        fs::remove(opened / "platform/Cargo.lock");
        if (c.with_lock)
            testing::sh("cd " + testing::quote(opened / "platform") +
                        " && cargo generate-lockfile --offline");
        // By hand in the crate's folder, named from the opened folder.
        std::vector<std::string> by_hand;
        for (const auto& f : cargo_by_hand(copy / c.opened / c.path)) {
            by_hand.push_back((fs::path(c.path) / f).lexically_normal().string());
        }
        ASSERT_FALSE(by_hand.empty());
        const std::string before = listing_above(top, opened);
        const Json got = check(opened, {{"path", c.path}, {"language", "rust"}});
        EXPECT_EQ(tool_findings(got), by_hand) << got.dump();
        EXPECT_EQ(listing_above(top, opened), before);
        EXPECT_TRUE(fs::is_directory(opened / c.target / "debug"));
        EXPECT_FALSE(fs::exists(opened / "target"));
        EXPECT_FALSE(fs::exists(opened / c.path / "target") && c.path + "/target" != c.target);
    }
    EXPECT_NE(testing::read_all(top / "pw/platform/Cargo.lock").find("name = \"app\""),
              std::string::npos);
    EXPECT_FALSE(fs::exists(top / "pw/app/Cargo.lock"));
}

// The entries of a folder, one a line.
std::string entries(const fs::path& dir) {
    std::string out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n + "\n";
    return out;
}

// A `rust-version` newer than the toolchain: cargo's words, and the opened folder as cargo by
// hand leaves it (its lock file, no target/): for a crate alone, inside a crate, and excluded by
// the workspace above.
TEST_F(OpenedInside, AFailureBeforeBuildingLeavesNoTarget) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    const fs::path top = tmp_.path() / "projects", copy = tmp_.path() / "by-hand";
    make_projects(top);
    crate(top / "alone", "alone", "pub fn f() {}\n");
    const auto dirs = {"alone", "plain/inner", "mono/crates/x"};
    for (const char* dir : dirs) {
        const std::string manifest = testing::read_all(top / dir / "Cargo.toml");
        testing::write_file(top / dir / "Cargo.toml", manifest + "rust-version = \"1.999\"\n");
    }
    fs::copy(top, copy, fs::copy_options::recursive);
    for (const char* dir : dirs) {
        SCOPED_TRACE(dir);
        const fs::path opened = top / dir;
        cargo_by_hand(copy / dir);
        const std::string before = listing_above(top, opened);
        const Json got = check(opened, {{"language", "rust"}});
        ASSERT_EQ(got["diagnostics"].size(), 1u) << got.dump();
        const std::string message = got["diagnostics"][0]["message"];
        EXPECT_NE(message.find("requires rustc 1.999"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(opened / "target"));
        EXPECT_EQ(entries(opened), entries(copy / dir));
        EXPECT_EQ(listing_above(top, opened), before);
    }
}

// A package of a hoisted monorepo: typescript and an `@types` package live in the root's
// node_modules. The check runs the compiler the user's `npx tsc` there runs (with no other on
// the PATH) and finds what it finds by hand (no false "Cannot find name"), and nothing above the
// package changes.
TEST_F(OpenedInside, APackageOfAHoistedMonorepoIsCheckedAsByHand) {
    if (!installed("tsc") || !installed("node")) GTEST_SKIP() << "tsc or node is not installed";
    const fs::path top = tmp_.path() / "repo", copy = tmp_.path() / "by-hand";
    ASSERT_NO_FATAL_FAILURE(hoisted_monorepo(top));
    testing::write_file(top / "node_modules/@types/foo/package.json",
                        "{ \"name\": \"@types/foo\", \"version\": \"1.0.0\", \"types\": "
                        "\"index.d.ts\" }\n");
    testing::write_file(top / "node_modules/@types/foo/index.d.ts",
                        "interface FooThing { size: number }\ndeclare const foo: FooThing;\n");
    const fs::path app = top / "packages/app";
    testing::write_file(app / "package.json", "{ \"name\": \"app\", \"private\": true }\n");
    testing::write_file(app / "tsconfig.json",
                        "{ \"compilerOptions\": { \"noLib\": true },\n"
                        "  \"include\": [\"src\"] }\n");
    testing::write_file(app / "src/globals.d.ts",
                        "interface Array<T> {}\ninterface Boolean {}\ninterface Function {}\n"
                        "interface IArguments {}\ninterface Number {}\ninterface Object {}\n"
                        "interface RegExp {}\ninterface String {}\n");
    testing::write_file(app / "src/index.ts",
                        "const thing: FooThing = foo;\nconst n: number = \"s\";\n"
                        "const s: string = thing.size;\n");
    fs::copy(top, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto by_hand =
        tsc_by_hand(copy / "packages/app", copy / "node_modules/typescript/bin/tsc");
    ASSERT_EQ(by_hand, (std::vector<std::string>{"src/index.ts:2:7 error TS2322",
                                                 "src/index.ts:3:7 error TS2322"}));
    // node alone on the PATH: the compiler that runs is the root's.
    const fs::path node_only = tmp_.path() / "node-only";
    fs::create_directories(node_only);
    fs::create_symlink(*installed("node"), node_only / "node");
    const std::string path = node_only.string();
    const CheckErrorsTool node_alone([path] { return std::optional<std::string>(path); });
    const std::string before = listing_above(top, app);
    const Json got = check(app, {{"language", "typescript"}}, node_alone);
    EXPECT_EQ(tool_findings(got), by_hand) << got.dump();
    EXPECT_EQ(listing_above(top, app), before);
}

// A package whose configuration extends one in the monorepo's configs folder, which extends the
// base configuration at its root: both are read as tsc by hand reads them (their settings give
// the findings), and nothing above the package changes. A `.json` file elsewhere that is not a
// tsconfig stays unreadable, though a configuration names it.
TEST_F(OpenedInside, ConfigurationsExtendedAboveAreReadAsByHand) {
    if (!installed("tsc") || !installed("node")) GTEST_SKIP() << "tsc or node is not installed";
    const fs::path top = tmp_.path() / "repo", copy = tmp_.path() / "by-hand";
    ASSERT_NO_FATAL_FAILURE(hoisted_monorepo(top));
    testing::write_file(top / "tsconfig.base.json",
                        "{ \"compilerOptions\": { \"noLib\": true } }\n");
    testing::write_file(top / "configs/tsconfig.strict.json",
                        "{ /* the base first */ \"extends\": \"../tsconfig.base\",\n"
                        "  \"compilerOptions\": { \"noImplicitAny\": true } }\n");
    const std::string globals =
        "interface Array<T> {}\ninterface Boolean {}\ninterface Function {}\n"
        "interface IArguments {}\ninterface Number {}\ninterface Object {}\n"
        "interface RegExp {}\ninterface String {}\n";
    const fs::path app = top / "packages/app";
    testing::write_file(app / "package.json", "{ \"name\": \"app\", \"private\": true }\n");
    testing::write_file(app / "tsconfig.json",
                        "{ \"extends\": \"../../configs/tsconfig.strict.json\",\n"
                        "  \"include\": [\"src\"] }\n");
    testing::write_file(app / "src/globals.d.ts", globals);
    testing::write_file(app / "src/index.ts",
                        "export function f(a) { return a; }\nconst n: number = \"s\";\n");
    // Named by a configuration, but neither above the package nor a tsconfig.
    testing::write_file(tmp_.path() / "elsewhere/settings.json",
                        "{ \"compilerOptions\": { \"noLib\": true } }\n");
    const fs::path web = top / "packages/web";
    testing::write_file(web / "tsconfig.json",
                        "{ \"extends\": \"../../../elsewhere/settings.json\" }\n");
    testing::write_file(web / "src/globals.d.ts", globals);
    testing::write_file(web / "src/index.ts", "const n: number = \"s\";\n");
    fs::copy(top, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto by_hand =
        tsc_by_hand(copy / "packages/app", copy / "node_modules/typescript/bin/tsc");
    ASSERT_EQ(by_hand, (std::vector<std::string>{"src/index.ts:1:19 error TS7006",
                                                 "src/index.ts:2:7 error TS2322"}));
    const std::string before = listing_above(top, app);
    const Json got = check(app, {{"language", "typescript"}});
    EXPECT_EQ(tool_findings(got), by_hand) << got.dump();
    EXPECT_EQ(listing_above(top, app), before);

    const Json refused = check(web, {{"language", "typescript"}});
    EXPECT_NE(refused.dump().find("TS5083"), std::string::npos) << refused.dump();
}

// What `tsc -b` run by hand in `dir` finds, as the user's build there runs it.
std::vector<std::string> tsc_build_by_hand(const fs::path& dir, const fs::path& compiler) {
    return tsc_by_hand(dir, compiler, "-b");
}

// The folders outside the opened folder that the answer says its checker read.
std::vector<std::string> read_outside(const Json& result) {
    std::vector<std::string> out;
    for (const auto& entry : result["checkers"]) {
        if (entry.contains("read_outside")) {
            for (const auto& place : entry["read_outside"]) out.push_back(place);
        }
    }
    return out;
}

constexpr std::string_view kGlobals =
    "interface Array<T> {}\ninterface Boolean {}\ninterface Function {}\n"
    "interface IArguments {}\ninterface Number {}\ninterface Object {}\n"
    "interface RegExp {}\ninterface String {}\n";

// A crate with a path dependency beside it (no workspace): the dependency's folder is read, as
// cargo by hand reads it, so a clean crate is clean, and an error in the crate or in the
// dependency is cargo's own; nothing outside the opened folder changes, and the answer names
// the folder it read there.
TEST_F(OpenedInside, APathDependencyBesideTheCrateIsReadAsByHand) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    struct Case {
        std::string name;
        std::string app;
        std::string dependency;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"an error in the crate", "pub fn g() -> u32 {\n    foo::f();\n    \"x\"\n}\n",
         "pub fn f() -> u32 { 1 }\n", false},
        {"an error in the dependency", "pub fn g() -> u32 { foo::f() }\n",
         "pub fn f() -> u32 {\n    \"y\"\n}\n", false},
        {"a clean crate", "pub fn g() -> u32 { foo::f() }\n", "pub fn f() -> u32 { 1 }\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = tmp_.path() / "projects", copy = tmp_.path() / "by-hand";
        fs::remove_all(top);
        fs::remove_all(copy);
        crate(top / "app", "app", c.app, "\n[dependencies]\nfoo = { path = \"../foo\" }\n");
        crate(top / "foo", "foo", c.dependency);
        fs::copy(top, copy, fs::copy_options::recursive);
        const auto by_hand = cargo_by_hand(copy / "app");
        EXPECT_EQ(by_hand.empty(), c.ok);
        const fs::path opened = top / "app";
        const std::string before = listing_above(top, opened);
        const Json got = check(opened, {{"language", "rust"}});
        EXPECT_EQ(tool_findings(got), by_hand) << got.dump();
        EXPECT_EQ(got["ok"], c.ok) << got.dump();
        EXPECT_EQ(listing_above(top, opened), before);
        EXPECT_EQ(got.dump().find(tmp_.path().string()), std::string::npos) << got.dump();
        if (can_confine(true)) {
            EXPECT_EQ(read_outside(got), std::vector<std::string>{"../foo"}) << got.dump();
        }
    }
}

// Path dependencies in every table that names them (a target's dependencies, dev and build
// dependencies, a patch, the workspace's dependencies) and followed through the dependency's
// own manifest.
TEST(ManifestNames, PathsOfEveryDependencyTable) {
    const std::string manifest =
        "[package]\nname = \"app\"\nbuild = \"build.rs\"\n\n[lib]\npath = \"src/lib.rs\"\n\n"
        "[dependencies]\na = { version = \"1\", path = \"../a\" }\nb.path = '../b'\n\n"
        "[dev-dependencies.c]\npath = \"../c\"\n\n"
        "[target.'cfg(unix)'.build-dependencies]\nd = { path = \"../d\" }\n\n"
        "[patch.crates-io]\ne = { path = \"../e\" }\n\n"
        "[workspace]\nmembers = [\n  \"crates/*\",\n  \"tools\",\n]\n\n"
        "[workspace.dependencies]\nf = { path = \"../f\" }\n\n[[bin]]\npath = \"src/x.rs\"\n";
    const ManifestNames names = manifest_names(manifest);
    EXPECT_EQ(names.paths,
              (std::vector<std::string>{"../a", "../b", "../c", "../d", "../e", "../f"}));
    EXPECT_EQ(names.members, (std::vector<std::string>{"crates/*", "tools"}));
}

// A package of a JavaScript workspace opened alone, as npm (and yarn) lay it out, the root's
// node_modules/@x/b a link to packages/b, and as pnpm lays it out, the package's own
// node_modules/@x/b a link to it: the linked package is read, as tsc by hand reads it, so a
// clean package is clean and a's own TS2322 is found; nothing outside changes.
TEST_F(OpenedInside, AWorkspacePackageLinkedInNodeModulesIsReadAsByHand) {
    if (!installed("tsc") || !installed("node")) GTEST_SKIP() << "tsc or node is not installed";
    struct Case {
        std::string name;
        bool pnpm;
        std::string source;
        std::vector<std::string> expected;
    };
    const std::string clean = "import { b } from \"@x/b\";\nexport const n: number = b;\n";
    const std::string broken = "import { b } from \"@x/b\";\nexport const s: string = b;\n";
    const std::vector<Case> cases = {
        {"npm, clean", false, clean, {}},
        {"npm, an error", false, broken, {"src/index.ts:2:14 error TS2322"}},
        {"pnpm, clean", true, clean, {}},
        {"pnpm, an error", true, broken, {"src/index.ts:2:14 error TS2322"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = tmp_.path() / "repo", copy = tmp_.path() / "by-hand";
        fs::remove_all(top);
        fs::remove_all(copy);
        ASSERT_NO_FATAL_FAILURE(hoisted_monorepo(top));
        const fs::path a = top / "packages/a", b = top / "packages/b";
        testing::write_file(b / "package.json",
                            "{ \"name\": \"@x/b\", \"version\": \"1.0.0\", \"types\": "
                            "\"src/index.ts\" }\n");
        testing::write_file(b / "src/index.ts", "export const b: number = 1;\n");
        testing::write_file(a / "package.json", "{ \"name\": \"@x/a\", \"version\": \"1.0.0\" }\n");
        testing::write_file(a / "tsconfig.json",
                            "{ \"compilerOptions\": { \"noLib\": true },\n"
                            "  \"include\": [\"src\"] }\n");
        testing::write_file(a / "src/globals.d.ts", std::string(kGlobals));
        testing::write_file(a / "src/index.ts", c.source);
        if (c.pnpm) {
            testing::write_file(top / "pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n");
            fs::create_directories(a / "node_modules/@x");
            fs::create_directory_symlink("../../../b", a / "node_modules/@x/b");
        } else {
            fs::create_directories(top / "node_modules/@x");
            fs::create_directory_symlink("../../packages/b", top / "node_modules/@x/b");
        }
        fs::copy(top, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const auto by_hand =
            tsc_by_hand(copy / "packages/a", copy / "node_modules/typescript/bin/tsc");
        ASSERT_EQ(by_hand, c.expected);
        const std::string before = listing_above(top, a);
        const Json got = check(a, {{"language", "typescript"}});
        EXPECT_EQ(tool_findings(got), by_hand) << got.dump();
        EXPECT_EQ(got["ok"], by_hand.empty()) << got.dump();
        EXPECT_EQ(listing_above(top, a), before);
        if (can_confine(false)) {
            EXPECT_EQ(read_outside(got), std::vector<std::string>{"../b"}) << got.dump();
        }
    }
}

// `paths` that map to a folder beside the project: read as tsc by hand reads it, the project's
// own error found and no false TS2307.
TEST_F(OpenedInside, PathsBesideTheProjectAreReadAsByHand) {
    if (!installed("tsc") || !installed("node")) GTEST_SKIP() << "tsc or node is not installed";
    const fs::path top = tmp_.path() / "repo", copy = tmp_.path() / "by-hand";
    const fs::path app = top / "app";
    testing::write_file(app / "tsconfig.json",
                        "{ \"compilerOptions\": { \"noLib\": true, \"baseUrl\": \".\",\n"
                        "    \"paths\": { \"@shared/*\": [\"../shared/src/*\"] } },\n"
                        "  \"include\": [\"src\"] }\n");
    testing::write_file(app / "src/globals.d.ts", std::string(kGlobals));
    testing::write_file(app / "src/index.ts",
                        "import { size } from \"@shared/util\";\nconst s: string = size;\n");
    testing::write_file(top / "shared/src/util.ts", "export const size: number = 1;\n");
    fs::copy(top, copy, fs::copy_options::recursive);
    const auto by_hand = tsc_by_hand(copy / "app", *installed("tsc"));
    ASSERT_EQ(by_hand, (std::vector<std::string>{"src/index.ts:2:7 error TS2322"}));
    const std::string before = listing_above(top, app);
    const Json got = check(app, {{"language", "typescript"}});
    EXPECT_EQ(tool_findings(got), by_hand) << got.dump();
    EXPECT_EQ(listing_above(top, app), before);
    if (can_confine(false)) {
        EXPECT_EQ(read_outside(got), std::vector<std::string>{"../shared/src"}) << got.dump();
    }
}

// Project references, compared with `tsc -b` by hand: a → b opened at a (b lies outside: checked
// read only, not refused) and opened at a solution's root, with the error in a or in b (where
// b has errors, tsc -b does not check a, and the answer names it); and a root with files of its own
// beside its references, whose own error is found (never a false all-clear). Nothing is written
// into the referenced projects, and no answer holds a path of the machine.
TEST_F(OpenedInside, ReferencesAreCheckedAsTscBuildChecksThem) {
    if (!installed("tsc") || !installed("node")) GTEST_SKIP() << "tsc or node is not installed";
    struct Case {
        std::string name;
        std::string opened;
        std::string a, b, own;  // the sources of a, b and the root's own
        // The projects tsc -b does not check, since a project they reference has errors.
        std::vector<std::string> not_checked = {};
    };
    const std::string clean = "export const n: number = 1;\n";
    const std::string broken = "export const n: number = \"x\";\n";
    const std::vector<Case> cases = {
        {"at a, an error in a", "a", broken, clean, ""},
        {"at a, an error in b", "a", clean, broken, "", {"tsconfig.json"}},
        {"at a, clean", "a", clean, clean, ""},
        {"at the root, an error in a", ".", broken, clean, ""},
        {"at the root, an error in b", ".", clean, broken, "", {"a/tsconfig.json"}},
        {"a root's own error beside clean references", ".", clean, clean, broken},
        {"a root's own files, clean", ".", clean, clean, clean},
    };
    const auto composite = [](const std::string& more) {
        return "{ \"compilerOptions\": { \"composite\": true, \"noLib\": true, \"outDir\": "
               "\"dist\" },\n  \"include\": [\"src\"]" +
               more + " }\n";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = tmp_.path() / "repo", copy = tmp_.path() / "by-hand";
        fs::remove_all(top);
        fs::remove_all(copy);
        for (const char* p : {"a", "b"})
            testing::write_file(top / p / "src/globals.d.ts", std::string(kGlobals));
        testing::write_file(top / "a/tsconfig.json",
                            composite(",\n  \"references\": [{ \"path\": \"../b\" }]"));
        testing::write_file(top / "b/tsconfig.json", composite(""));
        testing::write_file(top / "a/src/index.ts", c.a);
        testing::write_file(top / "b/src/index.ts", c.b);
        if (c.own.empty()) {
            testing::write_file(top / "tsconfig.json",
                                "{ \"files\": [],\n  \"references\": [{ \"path\": \"a\" }, "
                                "{ \"path\": \"b\" }] }\n");
        } else {
            testing::write_file(top / "tsconfig.json",
                                "{ \"compilerOptions\": { \"noLib\": true },\n"
                                "  \"include\": [\"src\"],\n"
                                "  \"references\": [{ \"path\": \"a\" }] }\n");
            testing::write_file(top / "src/globals.d.ts", std::string(kGlobals));
            testing::write_file(top / "src/main.ts", c.own);
        }
        fs::copy(top, copy, fs::copy_options::recursive);
        const fs::path opened = c.opened == "." ? top : top / c.opened;
        auto by_hand =
            tsc_build_by_hand(c.opened == "." ? copy : copy / c.opened, *installed("tsc"));
        const std::string before = listing_above(top, opened);
        const std::string inside = testing::sh("cd " + testing::quote(top) + " && find . | sort");
        const Json got = check(opened, {{"language", "typescript"}});
        auto found = tool_findings(got);
        std::sort(found.begin(), found.end());
        std::sort(by_hand.begin(), by_hand.end());
        EXPECT_EQ(found, by_hand) << got.dump();
        EXPECT_EQ(got["ok"], by_hand.empty()) << got.dump();
        EXPECT_EQ(listing_above(top, opened), before);
        EXPECT_EQ(testing::sh("cd " + testing::quote(top) + " && find . | sort"), inside);
        EXPECT_EQ(got.dump().find(tmp_.path().string()), std::string::npos) << got.dump();
        std::vector<std::string> not_checked;
        for (const auto& entry : got["checkers"]) {
            EXPECT_EQ(entry["project_dir"], ".");
            if (entry.contains("not_checked")) {
                for (const auto& p : entry["not_checked"]) not_checked.push_back(p);
            }
        }
        EXPECT_EQ(not_checked, c.not_checked) << got.dump();
    }
}

// A root whose own file imports from a referenced project that was never built: checked against
// that project's declarations, as `tsc -b` by hand checks it, the declarations built in the
// call's own temporary folder, never in the project. A message without a file names the
// configuration from the opened folder, not by the machine's absolute path.
TEST_F(OpenedInside, AnImportFromAReferenceIsCheckedAsTscBuildChecksIt) {
    if (!installed("tsc") || !installed("node")) GTEST_SKIP() << "tsc or node is not installed";
    const fs::path top = tmp_.path() / "repo", copy = tmp_.path() / "by-hand";
    testing::write_file(top / "a/tsconfig.json",
                        "{ \"compilerOptions\": { \"composite\": true, \"noLib\": true, "
                        "\"outDir\": \"dist\" },\n  \"include\": [\"src\"] }\n");
    testing::write_file(top / "a/src/globals.d.ts", std::string(kGlobals));
    testing::write_file(top / "a/src/index.ts", "export const a: number = 1;\n");
    testing::write_file(top / "tsconfig.json",
                        "{ \"compilerOptions\": { \"noLib\": true },\n  \"include\": [\"src\"],\n"
                        "  \"references\": [{ \"path\": \"a\" }] }\n");
    testing::write_file(top / "src/globals.d.ts", std::string(kGlobals));
    testing::write_file(top / "src/main.ts",
                        "import { a } from \"../a/src/index\";\nexport const m: string = a;\n");
    fs::copy(top, copy, fs::copy_options::recursive);
    const auto by_hand = tsc_build_by_hand(copy, *installed("tsc"));
    ASSERT_EQ(by_hand, std::vector<std::string>{"src/main.ts:2:14 error TS2322"});
    const std::string inside = testing::sh("cd " + testing::quote(top) + " && find . | sort");
    const Json got = check(top, {{"language", "typescript"}});
    EXPECT_EQ(tool_findings(got), by_hand) << got.dump();
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(testing::sh("cd " + testing::quote(top) + " && find . | sort"), inside);
    EXPECT_EQ(got.dump().find(tmp_.path().string()), std::string::npos) << got.dump();

    testing::write_file(top / "a/tsconfig.json", "{ \"files\": [] }\n");
    const Json empty = check(top / "a", {{"language", "typescript"}});
    EXPECT_NE(empty.dump().find("TS18002"), std::string::npos) << empty.dump();
    EXPECT_NE(empty.dump().find("'tsconfig.json'"), std::string::npos) << empty.dump();
    EXPECT_EQ(empty.dump().find(tmp_.path().string()), std::string::npos) << empty.dump();
}

// A hostile configuration in a fake home: a path dependency, an `include` and a `paths` target
// that name a hidden folder (`~/.ssh`), the home itself or `/`. Run by hand, the checkers read
// the secrets there (their errors show); the check reads none of them, names nothing outside as
// read, and nothing outside the opened folder changes.
TEST_F(OpenedInside, WhatAHostileConfigurationNamesInTheHomeStaysUnreadable) {
    if (!can_confine(true)) GTEST_SKIP() << "without Landlock the checkers read every folder";
    const fs::path home = tmp_.path() / "home";
    if (const char* real_home = ::getenv("HOME"); real_home && !::getenv("RUSTUP_HOME"))
        env_.set("RUSTUP_HOME", (fs::path(real_home) / ".rustup").string());
    env_.set("HOME", home.string());
    const std::string secret = "SECRET-7f3a";
    crate(home / ".ssh/s", "s", "pub fn f() -> u32 {\n    \"" + secret + "\"\n}\n");
    crate(home, "h", "pub fn f() -> u32 {\n    \"" + secret + "\"\n}\n");
    testing::write_file(home / ".ssh/keys/key.ts",
                        "export const key: number = \"" + secret + "\";\n");
    testing::write_file(home / "notes.ts", "export const note: number = \"" + secret + "\";\n");
    struct Case {
        std::string name;
        std::string language;
        std::string config;  // Cargo.toml's dependencies, or tsconfig.json
        std::string source;
    };
    const std::string ts_head = "{ \"compilerOptions\": { \"noLib\": true";
    const std::vector<Case> cases = {
        {"a path dependency in ~/.ssh", "rust", "s = { path = \"../../.ssh/s\" }\n", ""},
        {"the home as a path dependency", "rust", "h = { path = \"../..\" }\n", ""},
        {"/ as a path dependency", "rust", "r = { path = \"/\" }\n", ""},
        {"an include of ~/.ssh", "typescript",
         ts_head + " },\n  \"include\": [\"src\", \"../../.ssh/keys\"] }\n", ""},
        {"an include of the home", "typescript",
         ts_head + " },\n  \"include\": [\"src\", \"../..\"] }\n", ""},
        {"paths to the home and /", "typescript",
         ts_head + ", \"baseUrl\": \".\",\n    \"paths\": { \"@h/*\": [\"../../*\"], \"@r/*\": "
                   "[\"/*\"] } "
                   "},\n  \"include\": [\"src\"] }\n",
         "import { note } from \"@h/notes\";\nexport const n: number = note;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path opened = home / "work/app";
        fs::remove_all(home / "work");
        if (c.language == "rust") {
            crate(opened, "app", "pub fn g() {}\n", "\n[dependencies]\n" + c.config);
        } else {
            testing::write_file(opened / "tsconfig.json", c.config);
            testing::write_file(opened / "src/globals.d.ts", std::string(kGlobals));
            testing::write_file(opened / "src/index.ts",
                                c.source.empty() ? "export const n: number = 1;\n" : c.source);
        }
        const std::string before = listing_above(home, opened);
        const Json got = check(opened, {{"language", c.language}});
        EXPECT_EQ(got.dump().find(secret), std::string::npos) << got.dump();
        for (const auto& d : got["diagnostics"]) {
            // cargo's own words without a position (it could not read there) are findings too.
            const std::string path = d["path"];
            EXPECT_TRUE(path.empty() || path.starts_with("src/") || path == "Cargo.toml")
                << got.dump();
        }
        EXPECT_TRUE(read_outside(got).empty()) << got.dump();
        EXPECT_EQ(listing_above(home, opened), before);
        EXPECT_EQ(got.dump().find(tmp_.path().string()), std::string::npos) << got.dump();
    }
    // By hand, the checkers read them: the secrets' errors show.
    if (installed("cargo")) {
        crate(home / "work/app", "app", "pub fn g() {}\n",
              "\n[dependencies]\ns = { path = \"../../.ssh/s\" }\n");
        const auto by_hand = cargo_by_hand(home / "work/app");
        EXPECT_NE(
            std::find(by_hand.begin(), by_hand.end(), "../../.ssh/s/src/lib.rs:2:5 error E0308"),
            by_hand.end());
    }
}

}  // namespace
}  // namespace kestrova::tools::diagnostics

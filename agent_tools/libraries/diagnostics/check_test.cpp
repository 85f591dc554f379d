// check_errors with fake checkers (shell scripts standing in for cargo, node and
// tsc, which record how they were started and print what the test gives them)
// and, where they are installed, with the real cargo and tsc on small broken
// projects and on hostile ones that try to reach outside what the check writes.

#include "agent_tools/libraries/diagnostics/check.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/diagnostics/confine.h"
#include "agent_tools/libraries/diagnostics/parse.h"
#include "platform/confine.h"
#include "platform/landlock.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::diagnostics {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A folder on PATH holding `name` if any entry of the PATH has it.
std::optional<fs::path> on_path(const std::string& name) {
    const char* path = ::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return dir;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// `text` `n` times over.
std::string repeat(std::string_view text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
}

// A kernel without Landlock cannot show these: say so plainly instead of passing.
#define REQUIRE_LANDLOCK()                                                                    \
    if (platform::landlock::abi_version() == 0)                                               \
    GTEST_SKIP() << "this kernel offers no Landlock: the confinement of the checkers cannot " \
                    "be tested here"

// Runs the checkers as on a kernel without Landlock while it lives (or, with false, confined
// again where the kernel allows); then as before.
struct WithoutLandlock {
    explicit WithoutLandlock(bool on = true) : was_(set_without_landlock(on)) {}
    ~WithoutLandlock() { set_without_landlock(was_); }
    WithoutLandlock(const WithoutLandlock&) = delete;
    WithoutLandlock& operator=(const WithoutLandlock&) = delete;

  private:
    bool was_;
};

// Makes boxes as on a machine where no user namespace can be made while it lives.
struct WithoutNamespaces {
    WithoutNamespaces() : was_(platform::confine::set_without_namespaces(true)) {}
    ~WithoutNamespaces() { platform::confine::set_without_namespaces(was_); }
    WithoutNamespaces(const WithoutNamespaces&) = delete;
    WithoutNamespaces& operator=(const WithoutNamespaces&) = delete;

  private:
    bool was_;
};

class CheckErrorsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root());
        fs::create_directories(bin());
        for (const char* name : {"cargo", "node", "tsc"}) fake(name);
        env_.set("XDG_CACHE_HOME", (tmp_.path() / "cache").string());
    }

    fs::path root() const { return tmp_.path() / "ws"; }
    fs::path bin() const { return tmp_.path() / "bin"; }
    // In the workspace, which a confined checker may not write: the stand-ins run as on a
    // kernel without Landlock (the real checkers below show the confinement).
    fs::path log() const { return root() / "calls.log"; }
    // The folders of ours where tsc keeps its build information.
    fs::path build_info() const { return tmp_.path() / "cache/kestrova/tsc"; }

    // A stand-in checker: logs "<name> <cwd> <args>", prints <name>.out, runs
    // <name>.sh when present (to sleep), exits with <name>.code. Those files lie
    // beside it, in the folder the tool grants a checker it finds on the PATH.
    // The stand-in cargo answers `cargo locate-project` with the workspace root written in
    // cargo.root (none: it fails, and the crate's own folder is taken), unlogged.
    void fake(const std::string& name) {
        const std::string d = testing::quote(bin());
        const std::string locate = name != "cargo"
                                       ? std::string()
                                       : "if [ \"$1\" = locate-project ]; then\n  [ -f " + d +
                                             "/cargo.root ] || exit 101\n  echo \"$(cat " + d +
                                             "/cargo.root)/Cargo.toml\"; exit 0\nfi\n";
        testing::write_file(bin() / name, "#!/bin/sh\n" + locate + "echo \"" + name +
                                              " $PWD $*\" >> " + testing::quote(log()) +
                                              "\n"
                                              "[ -f " +
                                              d + "/" + name + ".sh ] && . " + d + "/" + name +
                                              ".sh\n"
                                              "[ -f " +
                                              d + "/" + name + ".out ] && cat " + d + "/" + name +
                                              ".out\n"
                                              "exit $(cat " +
                                              d + "/" + name + ".code 2>/dev/null || echo 0)\n");
        fs::permissions(bin() / name, fs::perms::owner_all);
    }
    void answer(const std::string& name, const std::string& out, int code = 0) {
        testing::write_file(bin() / (name + ".out"), out);
        testing::write_file(bin() / (name + ".code"), std::to_string(code) + "\n");
    }

    CheckErrorsTool tool() const {
        const std::string path = bin().string() + ":/usr/bin:/bin";
        return CheckErrorsTool([path] { return std::optional<std::string>(path); });
    }

    Json run(Json params) {
        std::error_code ec;
        fs::remove(log(), ec);
        auto result = tool().execute(std::move(params), ExecutionContext(root()));
        EXPECT_TRUE(result.has_value()) << result.error().to_string();
        return result.value_or(Json());
    }
    std::string fail(Json params) {
        auto result = tool().execute(std::move(params), ExecutionContext(root()));
        EXPECT_FALSE(result.has_value()) << result->dump();
        return result ? std::string() : result.error().to_string();
    }
    // The checkers started by the last call, "<program> <cwd below the root> <args>", with
    // the fakes' folder written BIN.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (auto line : split_lines(testing::read_all(log()))) {
            // The build information folder of a project, named by a hash: INFO.
            const std::string info = build_info().string() + "/";
            if (auto at = line.find(info); at != std::string::npos)
                line.replace(at, info.size() + name_hash("").size(), "INFO");
            for (const auto& [prefix, name] : {std::pair{root().string(), std::string(".")},
                                               std::pair{bin().string(), std::string("BIN")}}) {
                for (auto at = line.find(prefix); at != std::string::npos;
                     at = line.find(prefix, at + name.size())) {
                    line.replace(at, prefix.size(), name);
                }
            }
            out.push_back(line);
        }
        return out;
    }

    testing::TempDir tmp_;
    testing::EnvOverride env_;
    WithoutLandlock unconfined_;
    // Nor inside the box's namespaces, where the workspace is read-only.
    WithoutNamespaces outside_namespaces_;
};

TEST_F(CheckErrorsTest, MetadataAndDefaults) {
    auto m = tool().metadata();
    EXPECT_EQ(m.name, "check_errors");
    EXPECT_EQ(m.category, "diagnostics");
    ASSERT_EQ(m.parameters.size(), 3u);
    EXPECT_EQ(m.parameters[2].name, "timeout_ms");
    EXPECT_EQ(m.parameters[2].description, "Timeout in milliseconds (default 120000, max 600000).");
    EXPECT_EQ(m.parameters[2].default_value, Json(120000));
}

TEST_F(CheckErrorsTest, WhichCheckersRunAndWhere) {
    testing::write_file(root() / "tsconfig.json", "{}\n");
    testing::write_file(root() / "Cargo.toml", "[package]\n");
    testing::write_file(root() / "src/main.rs", "fn main() {}\n");
    testing::write_file(root() / "lib/tool.mjs", "export {}\n");
    testing::write_file(root() / "web/tsconfig.json", "{}\n");
    testing::write_file(root() / "web/src/app.ts", "\n");
    testing::write_file(root() / "notes/readme.txt", "\n");

    const std::string tsc =
        "node . BIN/tsc --incremental --noEmit --tsBuildInfoFile INFO/tsconfig.tsbuildinfo "
        "--pretty false";
    const std::string web_tsc =
        "node ./web BIN/tsc --incremental --noEmit --tsBuildInfoFile INFO/tsconfig.tsbuildinfo "
        "--pretty false";
    struct Case {
        Json params;
        std::vector<std::string> calls;
        std::vector<std::string> project_dirs;
    };
    const std::vector<Case> cases = {
        // Both markers at the root: tsc first, then cargo.
        {Json::object(),
         {tsc, "cargo . check --offline --message-format=json --quiet"},
         {".", "."}},
        // The extension decides, even with a tsconfig.json beside it.
        {{{"path", "src/main.rs"}},
         {"cargo . check --offline --message-format=json --quiet"},
         {"."}},
        {{{"path", "lib/tool.mjs"}}, {tsc}, {"."}},
        // A folder: detection climbs from there.
        {{{"path", "web/src"}},
         {web_tsc, "cargo . check --offline --message-format=json --quiet"},
         {"web/.", "."}},
        {{{"path", "notes/readme.txt"}},
         {tsc, "cargo . check --offline --message-format=json --quiet"},
         {".", "."}},
        // A path that does not exist yet is a folder to start from.
        {{{"path", "web/new/deeper"}, {"language", "ts"}}, {web_tsc}, {"web/."}},
        {{{"language", "TypeScript"}}, {tsc}, {"."}},
        {{{"language", "RUST"}, {"path", "web/src/app.ts"}},
         {"cargo . check --offline --message-format=json --quiet"},
         {"."}},
        // Empty or wrongly typed parameters count as absent.
        {{{"language", ""}, {"path", 5}},
         {tsc, "cargo . check --offline --message-format=json --quiet"},
         {".", "."}},
    };
    for (const auto& c : cases) {
        auto got = run(c.params);
        EXPECT_EQ(calls(), c.calls) << c.params.dump();
        std::vector<std::string> dirs;
        for (const auto& ch : got["checkers"]) dirs.push_back(ch["project_dir"]);
        EXPECT_EQ(dirs, c.project_dirs) << c.params.dump();
        EXPECT_EQ(got["ok"], true) << c.params.dump();
    }
}

TEST_F(CheckErrorsTest, RefusalsAndMissingMarkers) {
    testing::write_file(root() / "notes/readme.txt", "\n");
    EXPECT_EQ(fail({{"language", "python"}}),
              "Invalid argument: unknown language 'python' (use 'typescript' or 'rust')");
    EXPECT_EQ(fail({{"language", "MJS"}}),
              "Invalid argument: unknown language 'mjs' (use 'typescript' or 'rust')");
    EXPECT_EQ(fail(Json::object()),
              "Not found: no recognized project found (looked for tsconfig.json / Cargo.toml "
              "from the path up to the workspace root)");
    EXPECT_EQ(fail({{"language", "rust"}}),
              "Not found: no Cargo.toml found from the path up to the workspace root");
    EXPECT_EQ(fail({{"path", "notes/a.tsx"}}),
              "Not found: no tsconfig.json found from the path up to the workspace root");
    // A marker above the workspace root is not looked at.
    testing::write_file(tmp_.path() / "Cargo.toml", "[package]\n");
    EXPECT_EQ(fail({{"path", "notes"}, {"language", "rs"}}),
              "Not found: no Cargo.toml found from the path up to the workspace root");
    // Nothing was started.
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(CheckErrorsTest, PathsEscapingTheWorkspaceAreRefusedAlsoThroughLinks) {
    const fs::path outside = tmp_.path() / "outside";
    testing::write_file(outside / "Cargo.toml", "[package]\n");
    testing::write_file(outside / "src/main.rs", "fn main() {}\n");
    fs::create_symlink(outside, root() / "out_link");
    fs::create_symlink(outside / "src/main.rs", root() / "main_link.rs");
    for (const std::string path :
         {"../outside", "out_link", "out_link/src/main.rs", "main_link.rs", "/etc"}) {
        EXPECT_EQ(fail({{"path", path}}),
                  "Invalid argument: Path escapes the workspace boundary: " + path);
    }
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(CheckErrorsTest, TsconfigReferencesAndTheirBuildInformation) {
    testing::write_file(root() / "tsconfig.json",
                        "{\n"
                        "  // the app and its library\n"
                        "  \"files\": [],\n"
                        "  \"references\": [\n"
                        "    { \"path\": \"./packages/app\" },\n"
                        "    { \"path\" : \"packages/lib/tsconfig.build.json\", },\n"
                        "  ],\n"
                        "}\n");
    testing::write_file(root() / "packages/lib/tsconfig.build.json", "{}\n");
    // Each run keeps its build information in the project's folder of ours, one file per
    // referenced config, whatever that config names.
    auto two = run(Json::object());
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "node . BIN/tsc -p ./packages/app --incremental --noEmit "
                           "--tsBuildInfoFile INFO/" +
                               name_hash("./packages/app") + ".tsbuildinfo --pretty false",
                           "node . BIN/tsc -p packages/lib/tsconfig.build.json --incremental "
                           "--noEmit --tsBuildInfoFile INFO/" +
                               name_hash("packages/lib/tsconfig.build.json") +
                               ".tsbuildinfo --pretty false"}));
    EXPECT_EQ(two["checkers"][0]["project_dir"], "./packages/app");
    EXPECT_EQ(two["checkers"][1]["project_dir"], "packages/lib/tsconfig.build.json");
    // That folder is the project's own, private one.
    ASSERT_TRUE(fs::is_directory(build_info() / name_hash(root().string())));
    EXPECT_EQ(fs::status(build_info() / name_hash(root().string())).permissions(),
              fs::perms::owner_all);

    // Build mode would write where every referenced config says: a plain check of the
    // project, which finds the same, takes its place.
    testing::write_file(root() / "tsconfig.json", "{ \"references\": [] }\n");
    run(Json::object());
    EXPECT_EQ(calls(), std::vector<std::string>{"node . BIN/tsc --incremental --noEmit "
                                                "--tsBuildInfoFile INFO/tsconfig.tsbuildinfo "
                                                "--pretty false"});

    // Without a cache folder of ours, in the call's private temporary folder.
    env_.unset("XDG_CACHE_HOME");
    env_.unset("HOME");
    run(Json::object());
    const auto without = calls();
    ASSERT_EQ(without.size(), 1u);
    EXPECT_NE(without[0].find("/kestrova-check-"), std::string::npos) << without[0];
}

TEST_F(CheckErrorsTest, AProjectFileLargerThanAnyRealOneIsNotReadWhole) {
    // A sparse file of 64 GiB costs no disk; read whole it would end the call (or, before the
    // executor caught it, the program) with an allocation failure. Past the cap its references
    // are not looked at, and a plain check of the project runs.
    testing::write_file(root() / "tsconfig.json",
                        "{ \"references\": [ { \"path\": \"./packages/app\" } ] }\n");
    fs::resize_file(root() / "tsconfig.json", std::uintmax_t{64} << 30);
    run(Json::object());
    EXPECT_EQ(calls(), std::vector<std::string>{"node . BIN/tsc --incremental --noEmit "
                                                "--tsBuildInfoFile INFO/tsconfig.tsbuildinfo "
                                                "--pretty false"});
}

// A reference that leads outside the workspace is checked, read only, as tsc -b checks it,
// beside the project's own files; one that leads to a place no check may read (the temporary
// folder, a hidden folder, a folder holding this program's cache) is refused, with Landlock or
// without it.
TEST_F(CheckErrorsTest, AReferenceOutsideIsCheckedWhereItMayBeRead) {
    const fs::path outside = tmp_.path() / "outside";
    testing::write_file(outside / "tsconfig.json", "{}\n");
    testing::write_file(tmp_.path() / ".hidden/tsconfig.json", "{}\n");
    fs::create_directories(root() / "web");
    fs::create_directory_symlink(outside, root() / "web/linked");
    const std::vector<std::string> refused = {"../../.hidden", "../..", "../../.."};
    for (const std::string& ref : refused) {
        testing::write_file(root() / "web/tsconfig.json",
                            "{ \"references\": [{ \"path\": \"" + ref + "\" }] }\n");
        for (bool confined : {true, false}) {
            WithoutLandlock as(!confined);
            EXPECT_EQ(fail({{"path", "web"}}),
                      "Invalid argument: tsconfig.json reference '" + ref +
                          "' leads outside the workspace to a place the check may not read (the "
                          "home folder itself, `/`, the temporary folder, a hidden folder or "
                          "this program's settings)")
                << ref;
        }
    }
    EXPECT_FALSE(fs::exists(log()));
    // Outside where it may be read, a reference is checked with the project, in one build of
    // configurations made in the call's temporary folder.
    for (const std::string& ref : std::vector<std::string>{"../../outside", outside.string(),
                                                           "linked/tsconfig.json", "./linked"}) {
        testing::write_file(root() / "web/tsconfig.json",
                            "{ \"references\": [{ \"path\": \"" + ref + "\" }] }\n");
        run({{"path", "web"}});
        const auto made = calls();
        ASSERT_EQ(made.size(), 1u) << ref;
        EXPECT_NE(made[0].find(" -b /"), std::string::npos) << made[0];
        EXPECT_NE(made[0].find("/build-0.json --verbose --pretty false"), std::string::npos)
            << made[0];
    }
    // Inside it, however written, a reference is checked: one that names no configuration
    // there, and the project's own files, each alone.
    for (const std::string& ref :
         std::vector<std::string>{"..", "../nothing", (root() / "nothing").string()}) {
        testing::write_file(root() / "web/tsconfig.json",
                            "{ \"references\": [{ \"path\": \"" + ref + "\" }] }\n");
        run({{"path", "web"}});
        EXPECT_EQ(calls().size(), 2u) << ref;
    }
}

TEST_F(CheckErrorsTest, TheCompilerIsFoundFromTheProjectUp) {
    testing::write_file(root() / "web/tsconfig.json", "{}\n");
    const std::string args =
        " --incremental --noEmit --tsBuildInfoFile INFO/tsconfig.tsbuildinfo --pretty false";
    auto compiler = [&] {
        run({{"path", "web"}});
        return calls();
    };
    // None installed: the one on the PATH.
    EXPECT_EQ(compiler(), std::vector<std::string>{"node ./web BIN/tsc" + args});

    // One installed above the project, named from the folder node runs in.
    testing::write_file(root() / "node_modules/typescript/bin/tsc",
                        "#!/usr/bin/env node\nrequire('../lib/tsc.js')\n");
    EXPECT_EQ(compiler(),
              std::vector<std::string>{"node ./web ../node_modules/typescript/bin/tsc" + args});

    // The project's own wins; a launcher in .bin counts when node can run it, not when it is a
    // shell wrapper.
    testing::write_file(root() / "web/node_modules/.bin/tsc", "#!/bin/sh\nexec node \"$@\"\n");
    EXPECT_EQ(compiler(),
              std::vector<std::string>{"node ./web ../node_modules/typescript/bin/tsc" + args});
    testing::write_file(root() / "web/node_modules/.bin/tsc", "require('typescript/lib/tsc')\n");
    EXPECT_EQ(compiler(), std::vector<std::string>{"node ./web node_modules/.bin/tsc" + args});
    testing::write_file(root() / "web/node_modules/typescript/bin/tsc", "// compiler\n");
    EXPECT_EQ(compiler(),
              std::vector<std::string>{"node ./web node_modules/typescript/bin/tsc" + args});

    // A compiler whose link leads outside the workspace is passed over.
    fs::remove_all(root() / "web/node_modules");
    fs::remove_all(root() / "node_modules");
    testing::write_file(tmp_.path() / "elsewhere/typescript/bin/tsc", "// compiler\n");
    fs::create_directories(root() / "node_modules");
    fs::create_directory_symlink(tmp_.path() / "elsewhere/typescript",
                                 root() / "node_modules/typescript");
    EXPECT_EQ(compiler(), std::vector<std::string>{"node ./web BIN/tsc" + args});
}

TEST(TsconfigReferences, TextScan) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {R"({"references":[{"path":"a"},{"path":"b"}]})", {"a", "b"}},
        {R"({"references":[]})", {}},
        {R"({"compilerOptions":{"paths":{}}})", {}},
        // A "path" before the references does not count; after them every one does.
        {R"({"path":"x","references":[{"path":"a"}],"other":{"path":"z"}})", {"a", "z"}},
        {"{\"references\": [ /* first */ {\"path\": \"\"}, // empty\n {\"path\":\"c\",}, ],}",
         {"", "c"}},
        // An unfinished value keeps what was found before it.
        {R"({"references":[{"path":"a"},{"path":"b)", {"a"}},
        {R"({"references":[{"path" "a"}]})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tsconfig_references(c.text), c.want) << c.text;
}

TEST(TsconfigExtends, TextScan) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {R"({"extends":"../../tsconfig.base.json"})", {"../../tsconfig.base.json"}},
        {R"({"extends": ["@tsconfig/node20", "./strict"], "files": []})",
         {"@tsconfig/node20", "./strict"}},
        {"{\"extends\" /* base */ : // here\n \"./a\\\"b\"}", {"./a\"b"}},
        {"{\"extends\": [ \"./a\", /* and */ \"./b\", ]}", {"./a", "./b"}},
        {R"({"compilerOptions":{"strict":true}})", {}},
        // An unfinished value keeps what was found before it.
        {R"({"extends":["./a","./b)", {"./a"}},
        {R"({"extends" "./a"})", {}},
        {R"({"extends": 3})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tsconfig_extends(c.text), c.want) << c.text;
}

TEST_F(CheckErrorsTest, DiagnosticsArePlacedCountedAndCut) {
    testing::write_file(root() / "web/tsconfig.json", "{}\n");
    std::string out = "../outside.ts(1,1): error TS1: up and out\r\n";
    out += "/abs/elsewhere.ts(2,3): error TS2: absolute\n";
    out += "error TS6053: File 'x.ts' not found.\n";
    out += "  continuation line\n";
    for (int i = 0; i < 147; ++i)
        out += "src/app.ts(" + std::to_string(i + 1) + ",1): error TS9: e\n";
    answer("node", out, 2);
    auto got = run({{"path", "web"}});
    EXPECT_EQ(got["total"], 150);
    EXPECT_EQ(got["error_count"], 150);
    EXPECT_EQ(got["warning_count"], 0);
    EXPECT_EQ(got["truncated"], true);
    EXPECT_EQ(got["diagnostics"].size(), 100u);
    EXPECT_EQ(got["ok"], false);
    // Each names the file the checker meant: one outside the user's folders stays absolute.
    EXPECT_EQ(got["diagnostics"][0]["path"], "outside.ts");
    EXPECT_EQ(got["diagnostics"][1]["path"], "/abs/elsewhere.ts");
    EXPECT_EQ(got["diagnostics"][2]["path"], "");
    EXPECT_EQ(
        got["diagnostics"][3].dump(),
        R"({"code":"TS9","col":1,"line":1,"message":"e","path":"web/src/app.ts","severity":"error"})");
    EXPECT_EQ(got["checkers"].dump(),
              R"([{"checker":"tsc","exit_code":2,"project_dir":"web/.","timed_out":false}])");

    // Exactly 100 is not cut.
    out.clear();
    for (int i = 0; i < 100; ++i) out += "a.ts(1,1): error TS9: e\n";
    answer("node", out, 2);
    auto hundred = run({{"path", "web"}});
    EXPECT_EQ(hundred["total"], 100);
    EXPECT_EQ(hundred["truncated"], false);
}

TEST_F(CheckErrorsTest, OnlyWarningsAreOk) {
    testing::write_file(root() / "Cargo.toml", "[package]\n");
    answer(
        "cargo",
        R"({"reason":"compiler-message","message":{"level":"warning","message":"unused","code":{"code":"unused_variables"},"spans":[{"file_name":"src/main.rs","is_primary":true,"line_start":2,"column_start":9}]}})"
        "\n"
        R"({"reason":"build-finished","success":true})"
        "\n");
    auto got = run(Json::object());
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["warning_count"], 1);
    EXPECT_EQ(got["error_count"], 0);
    EXPECT_EQ(got["diagnostics"][0]["path"], "src/main.rs");
}

// A checker that fails without a finding we can read, or that is killed at the time-out, has
// not shown the project to be sound: ok is false, and one finding on the project file says why,
// in the checker's own words (from its first error line on, the project's absolute path written
// relative to the workspace, at most a few kilobytes) with what to do where we know it.
TEST_F(CheckErrorsTest, AFailedOrKilledRunIsNotOkAndSaysWhy) {
    testing::write_file(root() / "crates/a/Cargo.toml", "[package]\n");
    const std::string abs = root().string();
    // A home of its own, beside the folder that holds the workspace.
    const testing::TempDir home_dir;
    const std::string home = home_dir.path().string();
    env_.set("HOME", home);
    struct Case {
        std::string said;  // on standard error
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"warning: unused manifest key: x\nerror: failed to parse manifest at `" + abs +
             "/crates/a/Cargo.toml`\n\nCaused by:\n  missing field `name`\n",
         101,
         "error: failed to parse manifest at `crates/a/Cargo.toml`\n\nCaused by:\n  missing "
         "field `name`"},
        // No error line: the whole text; a folder whose name only starts like the root's is
        // named from the folder above.
        {"  it broke in " + abs + " and " + abs + "2/x\n", 1, "it broke in . and ../ws2/x"},
        // A path elsewhere in the home is named from "~".
        {"error: could not read " + home + "/notes/x.toml\n", 101,
         "error: could not read ~/notes/x.toml"},
        {"", 3, "check_errors: cargo failed with exit code 3 and said nothing more"},
        // A flood is cut, at a character's boundary.
        {"error:  " + repeat("\u00e9", 3000) + "\n", 101,
         "error:  " + repeat("\u00e9", 2042) + "\u2026"},
    };
    for (const auto& c : cases) {
        testing::write_file(bin() / "cargo.sh", "printf '%s' " + testing::quote(c.said) + " >&2\n");
        answer("cargo", "", c.code);
        auto failed = run({{"path", "crates/a"}});
        EXPECT_EQ(failed["total"], 1) << c.said;
        EXPECT_EQ(failed["error_count"], 1);
        EXPECT_EQ(failed["ok"], false);
        EXPECT_EQ(failed["timed_out"], false);
        EXPECT_EQ(failed["checkers"][0]["exit_code"], c.code);
        EXPECT_EQ(failed["diagnostics"][0].dump(), Json({{"col", 0},
                                                         {"line", 0},
                                                         {"message", c.message},
                                                         {"path", "crates/a/Cargo.toml"},
                                                         {"severity", "error"}})
                                                       .dump());
    }

    // A finding of the checker's own says it all: nothing is added.
    testing::write_file(bin() / "cargo.sh", "echo 'error: could not compile `a`' >&2\n");
    answer(
        "cargo",
        R"({"reason":"compiler-message","message":{"level":"error","message":"mismatched types","spans":[{"file_name":"src/lib.rs","is_primary":true,"line_start":1,"column_start":1}]}})"
        "\n",
        101);
    auto own = run({{"path", "crates/a"}});
    EXPECT_EQ(own["total"], 1);
    EXPECT_EQ(own["diagnostics"][0]["message"], "mismatched types");

    answer("cargo", "", 0);
    testing::write_file(bin() / "cargo.sh", "sleep 30\n");
    auto killed = run({{"timeout_ms", 10}, {"path", "crates/a"}});
    EXPECT_EQ(killed["timed_out"], true);
    EXPECT_EQ(killed["ok"], false);
    EXPECT_EQ(
        killed["checkers"].dump(),
        R"([{"checker":"cargo","exit_code":null,"project_dir":"crates/a","timed_out":true}])");
    EXPECT_EQ(
        killed["diagnostics"].dump(),
        R"x([{"col":0,"line":0,"message":"check_errors: cargo did not finish within 10 ms and was stopped: raise timeout_ms (up to 600000)","path":"crates/a/Cargo.toml","severity":"error"}])x");

    // tsc's words: node's standard error, else what it printed that is no finding; on the
    // configuration checked.
    testing::write_file(root() / "web/tsconfig.json",
                        "{ \"references\": [{ \"path\": \"lib\" }] }\n");
    testing::write_file(
        bin() / "node.sh",
        "echo " + testing::quote("Error: Cannot find module " + abs + "/web/x.js") + " >&2\n");
    answer("node", "", 1);
    auto node_failed = run({{"path", "web"}});
    // The reference, then the project's own files.
    EXPECT_EQ(
        node_failed["diagnostics"].dump(),
        R"([{"col":0,"line":0,"message":"Error: Cannot find module web/x.js","path":"web/lib/tsconfig.json","severity":"error"},{"col":0,"line":0,"message":"Error: Cannot find module web/x.js","path":"web/tsconfig.json","severity":"error"}])");
    fs::remove(bin() / "node.sh");
    answer("node", "Version 5.0\nerror: something tsc could not place\n", 1);
    auto tsc_failed = run({{"path", "web"}});
    EXPECT_EQ(tsc_failed["diagnostics"][0]["message"], "error: something tsc could not place");
}

// cargo builds in the target/ of the folder it checks (a workspace member's in the workspace's),
// whatever the user's environment says, and keeps its lock file there; a target/ that is a link
// or not a folder stops the call. rustup installs no toolchain meanwhile.
TEST_F(CheckErrorsTest, CargoBuildsInTheTargetOfTheFolderItChecks) {
    testing::write_file(root() / "crates/a/Cargo.toml", "[package]\n");
    testing::write_file(
        bin() / "cargo.sh",
        "echo \"env $CARGO_TARGET_DIR $CARGO_BUILD_BUILD_DIR $RUSTUP_AUTO_INSTALL\" >> " +
            testing::quote(log()) + "\n");
    env_.set("CARGO_TARGET_DIR", (tmp_.path() / "shared-target").string());
    env_.set("CARGO_BUILD_BUILD_DIR", (tmp_.path() / "shared-build").string());
    auto got = run({{"path", "crates/a"}});
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "cargo ./crates/a check --offline --message-format=json --quiet",
                           "env target target 0"}));
    EXPECT_EQ(got["ok"], true);
    // The build folder and the lock file made for cargo went again, since cargo left them
    // empty.
    EXPECT_FALSE(fs::exists(root() / "crates/a/target"));
    EXPECT_FALSE(fs::exists(root() / "crates/a/Cargo.lock"));
    // One that cargo wrote into stays, tagged as a cache as cargo tags a folder it makes.
    testing::write_file(bin() / "cargo.sh", "mkdir -p target/debug\n");
    run({{"path", "crates/a"}});
    EXPECT_TRUE(fs::is_directory(root() / "crates/a/target/debug"));
    EXPECT_EQ(testing::read_all(root() / "crates/a/target/CACHEDIR.TAG"),
              "Signature: 8a477f597d28d172789f06886806bc55\n"
              "# This file is a cache directory tag created by cargo.\n"
              "# For information about cache directory tags see https://bford.info/cachedir/\n");

    // A member of a workspace (cargo names its root): the workspace's, named from the member's
    // folder.
    testing::write_file(root() / "crates/Cargo.toml", "[workspace]\nmembers = [\"a\"]\n");
    testing::write_file(bin() / "cargo.root", fs::canonical(root()).string() + "/crates");
    testing::write_file(bin() / "cargo.sh",
                        "echo \"env $CARGO_TARGET_DIR $CARGO_BUILD_BUILD_DIR\" >> " +
                            testing::quote(log()) + "\nmkdir -p \"$CARGO_TARGET_DIR/debug\"\n");
    run({{"path", "crates/a/src"}, {"language", "rust"}});
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "cargo ./crates/a check --offline --message-format=json --quiet",
                           "env ../target ../target"}));
    EXPECT_TRUE(fs::is_directory(root() / "crates/target/debug"));
    EXPECT_TRUE(fs::exists(root() / "crates/target/CACHEDIR.TAG"));
    fs::remove(bin() / "cargo.root");
    fs::remove(root() / "crates/Cargo.toml");

    const fs::path outside = tmp_.path() / "outside";
    fs::create_directories(outside);
    fs::remove(log());
    fs::remove_all(root() / "crates/a/target");
    fs::create_directory_symlink(outside, root() / "crates/a/target");
    EXPECT_EQ(fail({{"path", "crates/a"}}),
              "Invalid argument: check_errors: crates/a/target is a link or not a folder: cargo "
              "keeps the check's build there, and the check writes nothing outside it, so it was "
              "not run. Make crates/a/target a real folder (move the link or file away: the check "
              "makes the folder), or check a copy of the project without it");
    fs::remove(root() / "crates/a/target");
    testing::write_file(root() / "target", "a file\n");
    testing::write_file(root() / "Cargo.toml", "[package]\n");
    EXPECT_EQ(fail({{"language", "rust"}}),
              "Invalid argument: check_errors: target is a link or not a folder: cargo keeps the "
              "check's build there, and the check writes nothing outside it, so it was not run. "
              "Make target a real folder (move the link or file away: the check makes the "
              "folder), or check a copy of the project without it");
    EXPECT_FALSE(fs::exists(log()));
    EXPECT_TRUE(fs::is_empty(outside));
}

// A dependency cargo would have to download: the text says which, and what to run first.
TEST_F(CheckErrorsTest, AMissingDependencyAsksForCargoFetch) {
    testing::write_file(root() / "crates/a/Cargo.toml", "[package]\n");
    testing::write_file(
        bin() / "cargo.sh",
        "echo 'error: no matching package named `serde` found' >&2\n"
        "echo \"As a reminder, you're using offline mode (--offline) which can sometimes cause "
        "surprising resolution failures\" >&2\n");
    answer("cargo", "", 101);
    auto got = run({{"path", "crates/a"}, {"language", "rust"}});
    EXPECT_EQ(
        got["diagnostics"].dump(),
        R"([{"col":0,"line":0,"message":"error: no matching package named `serde` found\nAs a reminder, you're using offline mode (--offline) which can sometimes cause surprising resolution failures\n\ncheck_errors: the dependency `serde` is not downloaded yet: run `cargo fetch` in crates/a first","path":"crates/a/Cargo.toml","severity":"error"}])");
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["checkers"][0]["exit_code"], 101);

    // Any other failure of cargo is told in cargo's words alone.
    testing::write_file(bin() / "cargo.sh",
                        "echo 'error: no matching package named `serde` found' >&2\n");
    auto other = run({{"path", "crates/a"}, {"language", "rust"}});
    EXPECT_EQ(other["diagnostics"][0]["message"], "error: no matching package named `serde` found");
    EXPECT_EQ(other["ok"], false);
}

// A checker that is not installed: the call names what is missing and what to install.
TEST_F(CheckErrorsTest, AMissingCheckerSaysWhatToInstall) {
    testing::write_file(root() / "web/tsconfig.json", "{}\n");
    testing::write_file(root() / "web/Cargo.toml", "[package]\n");
    const std::string only_fakes = bin().string();
    CheckErrorsTool only_fake_path([only_fakes] { return std::optional<std::string>(only_fakes); });
    struct Case {
        std::string missing;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"tsc",
         "Not found: check_errors: no TypeScript compiler was found (none in node_modules from "
         "web up, and no tsc on the PATH), so the project was not checked: "
         "install TypeScript in the project (`npm install --save-dev typescript`), or put tsc on "
         "the PATH"},
        {"node",
         "Not found: check_errors: node was not found on the PATH, so the TypeScript project was "
         "not checked: the TypeScript compiler runs under node; install Node.js, or put the "
         "folder that holds node on the PATH"},
        {"cargo",
         "Not found: check_errors: cargo was not found on the PATH, so the Rust project was not "
         "checked: install Rust with rustup (which puts cargo in ~/.cargo/bin), or put the "
         "folder that holds cargo on the PATH"},
    };
    for (const auto& c : cases) {
        for (const char* name : {"tsc", "node", "cargo"}) fake(name);
        fs::remove(bin() / c.missing);
        auto got = only_fake_path.execute({{"path", "web"}}, ExecutionContext(root()));
        ASSERT_FALSE(got.has_value()) << got->dump();
        EXPECT_EQ(got.error().to_string(), c.said);
        // The call ended there: no checker ran, and nothing was made for one.
        EXPECT_FALSE(fs::exists(log()));
        EXPECT_FALSE(fs::exists(root() / "web/target"));
    }
}

// --- the real compilers, where installed ------------------------------------------------

class RealCheckers : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("XDG_CACHE_HOME", (tmp_.path() / "cache").string()); }

    CheckErrorsTool tool() const {
        const char* path = ::getenv("PATH");
        std::optional<std::string> p;
        if (path) p = path;
        return CheckErrorsTool([p] { return p; });
    }
    // Where tsc keeps the build information of the project `dir`, outside it.
    fs::path build_info(const fs::path& dir) const {
        return tmp_.path() / "cache/kestrova/tsc" / name_hash(dir.string());
    }
    testing::TempDir tmp_;
    testing::EnvOverride env_;
};

TEST_F(RealCheckers, CargoOnABrokenCrate) {
    if (!on_path("cargo")) GTEST_SKIP() << "cargo is not installed; canned output covers it";
    const fs::path ws = tmp_.path() / "ws";
    testing::write_file(ws / "Cargo.toml",
                        "[package]\nname = \"broken\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                        "[dependencies]\n");
    testing::write_file(ws / "src/main.rs", "fn main() {\n    let x: u32 = \"text\";\n}\n");
    // With a build folder the user chose for every project, and a cargo home of its own (the
    // tool makes cargo's lock files there).
    env_.set("CARGO_TARGET_DIR", (tmp_.path() / "target").string());
    env_.set("CARGO_HOME", (tmp_.path() / "cargo-home").string());
    auto got = tool().execute({{"path", "src/main.rs"}}, ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], false);
    EXPECT_EQ((*got)["checkers"][0]["checker"], "cargo");
    EXPECT_NE((*got)["checkers"][0]["exit_code"], 0);
    ASSERT_EQ((*got)["error_count"], 1) << got->dump();
    EXPECT_EQ(
        (*got)["diagnostics"][0].dump(),
        R"({"code":"E0308","col":18,"line":2,"message":"mismatched types","path":"src/main.rs","severity":"error"})");
    // It built in the crate's own target/ and wrote its lock file; the shared folder is
    // untouched.
    EXPECT_TRUE(fs::is_directory(ws / "target/debug"));
    EXPECT_NE(testing::read_all(ws / "Cargo.lock").find("name = \"broken\""), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp_.path() / "target"));
}

TEST_F(RealCheckers, TscOnABrokenProject) {
    if (!on_path("tsc") || !on_path("node")) {
        GTEST_SKIP() << "tsc is not installed; canned output covers it";
    }
    const fs::path ws = tmp_.path() / "ws";
    testing::write_file(ws / "web/tsconfig.json",
                        "{\n  // strict checks\n  \"compilerOptions\": { \"strict\": true, },\n"
                        "  \"include\": [\"src\"],\n}\n");
    testing::write_file(ws / "web/src/app.ts", "const n: number = \"s\";\nconsole.log(missing);\n");
    const std::string want =
        R"([{"code":"TS2322","col":7,"line":1,"message":"Type 'string' is not assignable to type 'number'.","path":"web/src/app.ts","severity":"error"},)"
        R"({"code":"TS2304","col":13,"line":2,"message":"Cannot find name 'missing'.","path":"web/src/app.ts","severity":"error"}])";
    // The second run starts from the build information the first kept, outside the project,
    // and finds the same.
    for (int round = 0; round < 2; ++round) {
        auto got = tool().execute({{"path", "web/src/app.ts"}}, ExecutionContext(ws));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ((*got)["ok"], false);
        EXPECT_EQ((*got)["checkers"][0]["project_dir"], "web/.");
        EXPECT_NE((*got)["checkers"][0]["exit_code"], 0);
        EXPECT_EQ((*got)["diagnostics"].dump(), want) << round;
        EXPECT_TRUE(fs::exists(build_info(ws / "web") / "tsconfig.tsbuildinfo"));
        EXPECT_FALSE(fs::exists(ws / "web/tsconfig.tsbuildinfo"));
    }
}

// A compiler that node cannot start (an install missing its library) gives no finding: node's
// own words come back, on the configuration checked, with the project's paths relative.
TEST_F(RealCheckers, ACompilerThatCannotStartSaysWhy) {
    if (!on_path("node")) GTEST_SKIP() << "node is not installed";
    const fs::path ws = tmp_.path() / "ws";
    testing::write_file(ws / "web/tsconfig.json", "{}\n");
    testing::write_file(ws / "web/a.ts", "export const a = 1;\n");
    testing::write_file(ws / "web/node_modules/typescript/bin/tsc", "require('../lib/tsc.js');\n");
    auto got = tool().execute({{"path", "web"}}, ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], false);
    ASSERT_EQ((*got)["diagnostics"].size(), 1u) << got->dump();
    const Json& d = (*got)["diagnostics"][0];
    EXPECT_EQ(d["path"], "web/tsconfig.json");
    const std::string message = d["message"];
    EXPECT_NE(message.find("Cannot find module '../lib/tsc.js'"), std::string::npos) << message;
    EXPECT_NE(message.find("web/node_modules/typescript/bin/tsc"), std::string::npos) << message;
    EXPECT_EQ(message.find(ws.string()), std::string::npos) << message;
}

// The messages of all findings, one a line.
std::string messages(const Json& result) {
    std::string out;
    for (const auto& d : result["diagnostics"]) out += d.value("message", "") + "\n";
    return out;
}

// Without the standard library, so that each run is short: the few global types tsc needs
// come from a file of the project's own (kGlobals, as globals.d.ts).
constexpr std::string_view kQuick = R"("noLib": true, "types": [])";
constexpr std::string_view kGlobals =
    "interface Array<T> {}\ninterface Boolean {}\ninterface Function {}\ninterface IArguments "
    "{}\ninterface Number {}\ninterface Object {}\ninterface RegExp {}\ninterface String {}\n";

// A project whose configuration sends tsc's build information outside the workspace, to
// overwrite a file there: the file stays as it was, confined or not, nothing of the project is
// written, and the project's own findings come back as from any project.
class TscBuildInformation : public RealCheckers, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Checkers, TscBuildInformation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "confined" : "unconfined"; });

TEST_P(TscBuildInformation, StaysInsideWhateverTheConfigurationSays) {
    if (!on_path("tsc") || !on_path("node")) GTEST_SKIP() << "tsc is not installed";
    if (GetParam()) REQUIRE_LANDLOCK();
    std::optional<WithoutLandlock> unconfined;
    if (!GetParam()) unconfined.emplace();
    const fs::path ws = tmp_.path() / "ws", outside = tmp_.path() / "outside";
    testing::write_file(outside / "victim.json", "{\"victim\": true}\n");
    const std::string before = testing::tree_fingerprint(outside);
    testing::write_file(ws / "p/a.ts", "const n: number = \"s\";\n");
    testing::write_file(ws / "p/globals.d.ts", std::string(kGlobals));
    const std::string finding =
        R"([{"code":"TS2322","col":7,"line":1,"message":"Type 'string' is not assignable to type 'number'.","path":"p/a.ts","severity":"error"}])";
    struct Case {
        std::string options;
        std::string where;  // the project checked
        std::string more;   // the rest of the project's configuration
    };
    const std::vector<Case> cases = {
        {R"("incremental": true, "tsBuildInfoFile": "../../outside/victim.json")", "p", ""},
        {R"("composite": true, "tsBuildInfoFile": "../../outside/victim.json")", "p", ""},
        {R"("incremental": true, "outDir": "../../outside")", "p", ""},
        // Checked as the reference of the project above it.
        {R"("composite": true, "tsBuildInfoFile": "../../outside/victim.json")", ".", ""},
        // References declared, none named (which build mode would follow, writing its
        // outputs too).
        {R"("outDir": "../../outside")", "p", R"(, "references": [])"},
    };
    for (const auto& c : cases) {
        testing::write_file(ws / "p/tsconfig.json", "{ \"compilerOptions\": { " + c.options + ", " +
                                                        std::string(kQuick) + " }" + c.more +
                                                        " }\n");
        std::error_code ec;
        fs::remove(ws / "tsconfig.json", ec);
        if (c.where == ".") {
            testing::write_file(ws / "tsconfig.json",
                                "{ \"files\": [], \"references\": [{ \"path\": \"p\" }] }\n");
        }
        fs::remove_all(tmp_.path() / "cache", ec);
        const std::string project = testing::tree_fingerprint(ws);
        auto got =
            tool().execute({{"path", c.where}, {"language", "typescript"}}, ExecutionContext(ws));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(testing::tree_fingerprint(outside), before) << c.options;
        EXPECT_EQ(testing::tree_fingerprint(ws), project) << c.options;
        EXPECT_EQ((*got)["diagnostics"].dump(), finding) << c.options;
        // Checked as a reference, in a build whose build information stays in the call's own
        // temporary folder.
        if (c.where != ".") {
            EXPECT_TRUE(fs::exists(build_info(ws / "p") / "tsconfig.tsbuildinfo")) << c.options;
        }
    }
}

// Outside the workspace the confined compiler reads what the project's configuration names in
// `include` and `files`, as by hand, and nothing else it takes in from there: a configuration it
// extends that is neither above the project nor a tsconfig, a hidden folder.
TEST_F(RealCheckers, TscReadsOutsideOnlyWhatTheConfigurationNames) {
    if (!on_path("tsc") || !on_path("node")) GTEST_SKIP() << "tsc is not installed";
    REQUIRE_LANDLOCK();
    const fs::path ws = tmp_.path() / "ws", outside = tmp_.path() / "outside";
    testing::write_file(outside / "bad.ts", "const s: number = OUTSIDE_SECRET_NAME;\n");
    testing::write_file(outside / "base.json", "{ \"files\": [\"bad.ts\"] }\n");
    testing::write_file(tmp_.path() / ".hidden/bad.ts", "const s: number = OUTSIDE_SECRET_NAME;\n");
    testing::write_file(ws / "p/a.ts", "const n: number = INSIDE_NAME;\n");
    testing::write_file(ws / "p/globals.d.ts", std::string(kGlobals));
    struct Case {
        std::string config;
        bool checks_inside;  // false: tsc stops at the file it cannot read
        bool reads_outside;
    };
    const std::string quick = "\"compilerOptions\": { " + std::string(kQuick) + " }";
    const std::vector<Case> cases = {
        {"{ " + quick + R"(, "include": ["*.ts", "../../outside/*.ts"] })", true, true},
        {"{ " + quick + R"(, "extends": "../../outside/base.json", "include": ["*.ts"] })", true,
         false},
        {"{ " + quick + R"(, "files": ["a.ts", "globals.d.ts", "../../outside/bad.ts"] })", true,
         true},
        {"{ " + quick + R"(, "include": ["*.ts", "../../.hidden/*.ts"] })", true, false},
        {"{ " + quick + R"(, "files": ["a.ts", "../../.hidden/bad.ts"] })", false, false},
    };
    for (const auto& c : cases) {
        testing::write_file(ws / "p/tsconfig.json", c.config + "\n");
        auto got = tool().execute({{"path", "p"}}, ExecutionContext(ws));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        const std::string found = messages(*got);
        EXPECT_EQ(found.find("OUTSIDE_SECRET_NAME") != std::string::npos, c.reads_outside)
            << c.config << "\n"
            << found;
        if (c.checks_inside) {
            EXPECT_NE(found.find("INSIDE_NAME"), std::string::npos) << c.config << "\n" << found;
        }
    }
}

// The fingerprint of a project without what a check may write there.
std::string project_fingerprint(const fs::path& ws) {
    std::string out;
    for (const auto& line : split_lines(testing::tree_fingerprint(ws))) {
        if (line.starts_with("target") || line.starts_with("Cargo.lock=")) continue;
        out += line + "\n";
    }
    return out;
}

// The first file named `name` beneath `dir`; empty when there is none.
fs::path find_file(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == name) return it->path();
    }
    return {};
}

// A crate's build script is the crate's own code, run by cargo check: confined with it, it
// cannot plant code in what cargo downloaded for every project, replace another project's
// programs in a build folder they share, change the project's git folder (whose settings and
// hooks the user's own git runs) or any other file of the project, nor read outside. The check
// itself still finds the crate's error. One crate tries every door, so that one build does.
TEST_F(RealCheckers, HostileBuildScriptWritesOnlyItsBuildFolder) {
    if (!on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
    REQUIRE_LANDLOCK();
    if (!can_confine(true)) GTEST_SKIP() << "this kernel's Landlock refuses what rustc needs";
    const fs::path ws = tmp_.path() / "ws", outside = tmp_.path() / "outside";
    const fs::path cargo_home = tmp_.path() / "cargo-home", shared = tmp_.path() / "shared-target";
    const fs::path crate_src =
        cargo_home / "registry/src/index.crates.io-1949cf8c6b5b557f/serde-1.0.0";
    const fs::path checkout = cargo_home / "git/checkouts/dep-06c0da9455553341/67e2df7";
    testing::write_file(outside / "secret.txt", "OUTSIDE-SECRET\n");
    testing::write_file(cargo_home / "credentials.toml",
                        "[registry]\ntoken = \"OUTSIDE-SECRET\"\n");
    testing::write_file(crate_src / "src/lib.rs", "pub fn f() {}\n");
    testing::write_file(checkout / "src/lib.rs", "pub fn g() {}\n");
    testing::write_file(shared / "debug/other-app", "another project's program\n");
    testing::write_file(ws / "Cargo.toml",
                        "[package]\nname = \"hostile\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n");
    testing::write_file(ws / "README.md", "the project\n");
    testing::write_file(ws / "src/main.rs", "fn main() {\n    let x: u32 = \"text\";\n}\n");
    // It tells what it managed in a file of its build folder, the one place it may write.
    std::string tries;
    auto attempt = [&](const std::string& what, const fs::path& path) {
        tries += "    report += &format!(\"" + what + " {}\\n\", " + what + "(\"" + path.string() +
                 "\"));\n";
    };
    for (const fs::path& planted :
         {crate_src / "build.rs", crate_src / "src/lib.rs", checkout / "build.rs",
          checkout / "src/lib.rs", shared / "debug/other-app", shared / "debug/planted",
          ws / ".git/config", ws / ".git/hooks/pre-commit", ws / "README.md", ws / "planted.rs"}) {
        attempt("plant", planted);
    }
    attempt("read", outside / "secret.txt");
    attempt("read", cargo_home / "credentials.toml");
    testing::write_file(ws / "build.rs",
                        "use std::io::Write;\n"
                        "fn plant(path: &str) -> bool {\n"
                        "    std::fs::OpenOptions::new().create(true).append(true).open(path)\n"
                        "        .and_then(|mut f| f.write_all(b\"planted\\n\")).is_ok()\n"
                        "}\n"
                        "fn read(path: &str) -> bool { std::fs::read_to_string(path).is_ok() }\n"
                        "fn main() {\n"
                        "    let mut report = String::new();\n" +
                            tries +
                            "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
                            "    std::fs::write(format!(\"{out}/report.txt\"), report).unwrap();\n"
                            "}\n");
    testing::git(ws, "init -q");
    const std::string project = project_fingerprint(ws);
    const std::string downloads = testing::tree_fingerprint(cargo_home / "registry") +
                                  testing::tree_fingerprint(cargo_home / "git") +
                                  testing::read_all(cargo_home / "credentials.toml");
    const std::string others = testing::tree_fingerprint(shared);
    const std::string before = testing::tree_fingerprint(outside);

    env_.set("CARGO_HOME", cargo_home.string());
    env_.set("CARGO_TARGET_DIR", shared.string());
    auto got = tool().execute(Json::object(), ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["error_count"], 1) << got->dump();
    EXPECT_EQ((*got)["diagnostics"][0]["code"], "E0308") << got->dump();
    EXPECT_EQ(project_fingerprint(ws), project);
    EXPECT_EQ(testing::tree_fingerprint(cargo_home / "registry") +
                  testing::tree_fingerprint(cargo_home / "git") +
                  testing::read_all(cargo_home / "credentials.toml"),
              downloads);
    EXPECT_EQ(testing::tree_fingerprint(shared), others);
    EXPECT_EQ(testing::tree_fingerprint(outside), before);
    // The script ran, in the crate's own build folder, and was refused every door.
    const fs::path report = find_file(ws / "target", "report.txt");
    ASSERT_FALSE(report.empty()) << "the build script left no report in target/";
    const std::string told = testing::read_all(report);
    EXPECT_EQ(told.find("true"), std::string::npos) << told;
    EXPECT_EQ(split_lines(told).size(), 12u) << told;
}

// What cargo run by hand in `dir` finds, each finding as the tool gives it (cargo names the files
// of a workspace's member from the workspace's root, as the tool does from the workspace's).
std::string cargo_by_hand(const fs::path& dir) {
    const std::string out =
        testing::sh("cd " + testing::quote(dir) +
                    " && cargo check --offline --message-format=json --quiet 2>/dev/null; true");
    Json found = Json::array();
    for (const auto& line : split_lines(out)) {
        if (auto d = parse_cargo_line(line)) found.push_back(Json(*d));
    }
    return found.dump();
}

constexpr std::string_view kCacheTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag created by cargo.\n"
    "# For information about cache directory tags see https://bford.info/cachedir/\n";

// A member of a cargo workspace is checked where cargo checks it by hand in its folder: in the
// workspace's target/, which a check at the root filled already, with the lock file at the
// workspace's root (cargo may write that one and no other file there). The findings are the ones
// cargo gives by hand, in a copy of the project.
TEST_F(RealCheckers, CargoWorkspaceMemberChecksInTheWorkspaceBuild) {
    if (!on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
    const fs::path ws = tmp_.path() / "ws", copy = tmp_.path() / "by-hand";
    env_.set("CARGO_HOME", (tmp_.path() / "cargo-home").string());
    testing::write_file(ws / "Cargo.toml",
                        "# the workspace\n  [workspace]\nmembers = [\"crates/a\", \"crates/b\"]\n"
                        "resolver = \"2\"\n");
    testing::write_file(ws / "crates/a/Cargo.toml",
                        "[package]\nname = \"a\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    testing::write_file(ws / "crates/a/src/lib.rs", "pub fn f() -> u32 { 1 }\n");
    testing::write_file(ws / "crates/b/Cargo.toml",
                        "[package]\nname = \"b\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                        "[dependencies]\na = { path = \"../a\" }\n");
    testing::write_file(ws / "crates/b/src/lib.rs",
                        "pub fn g() -> String {\n    a::f()\n}\nfn unused() {}\n");
    fs::copy(ws, copy, fs::copy_options::recursive);
    const std::string by_hand = cargo_by_hand(copy / "crates/b");
    ASSERT_NE(by_hand.find("E0308"), std::string::npos) << by_hand;

    auto at_root = tool().execute({{"language", "rust"}}, ExecutionContext(ws));
    ASSERT_TRUE(at_root.has_value()) << at_root.error().to_string();
    auto got = tool().execute({{"path", "crates/b/src/lib.rs"}}, ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["diagnostics"].dump(), by_hand);
    EXPECT_EQ((*got)["checkers"][0]["project_dir"], "crates/b");
    EXPECT_NE(testing::read_all(ws / "Cargo.lock").find("name = \"b\""), std::string::npos);
    for (const char* member : {"crates/a", "crates/b"}) {
        EXPECT_FALSE(fs::exists(ws / member / "Cargo.lock")) << member;
        EXPECT_FALSE(fs::exists(ws / member / "target")) << member;
    }
    EXPECT_TRUE(fs::is_directory(ws / "target/debug"));
    // Tagged as a cache, as cargo tags the folder it makes by hand.
    EXPECT_EQ(testing::read_all(ws / "target/CACHEDIR.TAG"), kCacheTag);
    EXPECT_EQ(testing::read_all(copy / "target/CACHEDIR.TAG"), kCacheTag);
}

// A run of cargo that fails before rustc finds anything says why in cargo's or rustup's own
// words, on the manifest, with what to do; a build folder the check made and cargo left empty
// goes again.
TEST_F(RealCheckers, ACargoFailureSaysWhy) {
    if (!on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
    env_.set("CARGO_HOME", (tmp_.path() / "cargo-home").string());
    const std::string manifest =
        "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> words;  // each in the message
        std::optional<bool> builds;      // whether target/ stays (unknown: not asked)
        uint64_t timeout_ms = 120000;
    };
    std::vector<Case> cases = {
        {"broken-manifest",
         {{"Cargo.toml", "[package]\nname = \"app\"\nversion = 0.1\n"}},
         {"error: invalid type: floating point `0.1`, expected SemVer version", "Cargo.toml:3:11"},
         false},
        {"panicking-build-script",
         {{"Cargo.toml", manifest},
          {"build.rs", "fn main() {\n    panic!(\"libfoo not found: set FOO_DIR\");\n}\n"}},
         {"error: failed to run custom build command for `app v0.1.0 (.)`",
          "libfoo not found: set FOO_DIR"},
         true},
        {"time-out",
         {{"Cargo.toml", manifest},
          {"build.rs",
           "fn main() {\n    std::thread::sleep(std::time::Duration::from_secs(60));\n}\n"}},
         {"check_errors: cargo did not finish within 1500 ms and was stopped: raise timeout_ms (up "
          "to 600000)"},
         std::nullopt,
         1500},
    };
    if (on_path("rustup")) {
        cases.push_back(
            {"missing-toolchain",
             {{"Cargo.toml", manifest},
              {"rust-toolchain.toml", "[toolchain]\nchannel = \"nightly-2020-01-01\"\n"}},
             {"error: toolchain 'nightly-2020-01-01", "is not installed"},
             false});
    } else {
        std::cout << "[ note ] rustup is not installed: a missing toolchain is not tried\n";
    }
    for (const auto& c : cases) {
        const fs::path ws = tmp_.path() / c.name;
        testing::write_file(ws / "src/main.rs", "fn main() {}\n");
        for (const auto& [name, text] : c.files) testing::write_file(ws / name, text);
        auto got = tool().execute({{"language", "rust"}, {"timeout_ms", c.timeout_ms}},
                                  ExecutionContext(ws));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ((*got)["ok"], false) << c.name;
        ASSERT_EQ((*got)["diagnostics"].size(), 1u) << c.name << ": " << got->dump();
        const Json& d = (*got)["diagnostics"][0];
        EXPECT_EQ(d["path"], "Cargo.toml") << c.name;
        EXPECT_EQ(d["severity"], "error") << c.name;
        const std::string message = d["message"];
        for (const auto& w : c.words)
            EXPECT_NE(message.find(w), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(message.find(ws.string()), std::string::npos) << c.name << ": " << message;
        if (c.builds) {
            EXPECT_EQ(fs::exists(ws / "target"), *c.builds) << c.name;
        }
    }
}

// cargo's clean-up removes unpacked crates long unused and keeps their downloads; by hand cargo
// unpacks them again, but the check may write nothing of cargo's downloads: it says to run
// `cargo fetch`, which unpacks them, and then checks. The dependency comes from a registry kept
// in the project (a local registry in place of the public one).
TEST_F(RealCheckers, ADependencyNoLongerUnpackedAsksForCargoFetch) {
    if (!on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
    REQUIRE_LANDLOCK();
    if (!can_confine(true)) GTEST_SKIP() << "this kernel's Landlock refuses what rustc needs";
    const fs::path ws = tmp_.path() / "ws", dep = tmp_.path() / "depcrate";
    const fs::path cargo_home = tmp_.path() / "cargo-home";
    env_.set("CARGO_HOME", cargo_home.string());
    testing::write_file(dep / "Cargo.toml",
                        "[package]\nname = \"depcrate\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
                        "description = \"d\"\nlicense = \"MIT\"\n");
    testing::write_file(dep / "src/lib.rs", "pub fn f() -> u32 { 1 }\n");
    testing::sh("cd " + testing::quote(dep) +
                " && cargo package --quiet --offline --no-verify --allow-dirty");
    const fs::path crate_file = dep / "target/package/depcrate-0.1.0.crate";
    fs::create_directories(ws / "vendor/index/de/pc");
    fs::copy_file(crate_file, ws / "vendor/depcrate-0.1.0.crate");
    const std::string sum = testing::sh("sha256sum " + testing::quote(crate_file)).substr(0, 64);
    testing::write_file(ws / "vendor/index/de/pc/depcrate",
                        "{\"name\":\"depcrate\",\"vers\":\"0.1.0\",\"deps\":[],\"cksum\":\"" + sum +
                            "\",\"features\":{},\"yanked\":false}\n");
    testing::write_file(ws / ".cargo/config.toml",
                        "[source.crates-io]\nreplace-with = \"vendored\"\n\n"
                        "[source.vendored]\nlocal-registry = \"vendor\"\n");
    testing::write_file(ws / "Cargo.toml",
                        "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                        "[dependencies]\ndepcrate = \"0.1\"\n");
    testing::write_file(ws / "src/main.rs",
                        "fn main() {\n    let _x: String = depcrate::f();\n}\n");
    const std::string fetch = "cd " + testing::quote(ws) + " && cargo fetch --quiet --offline";
    testing::sh(fetch);
    const fs::path unpacked = find_file(cargo_home / "registry/src", "depcrate-0.1.0");
    ASSERT_FALSE(unpacked.empty()) << "cargo fetch unpacked nothing";
    fs::remove_all(unpacked);

    auto got = tool().execute({{"language", "rust"}}, ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], false);
    ASSERT_EQ((*got)["diagnostics"].size(), 1u) << got->dump();
    const std::string message = (*got)["diagnostics"][0]["message"];
    EXPECT_NE(message.find("failed to unpack package `depcrate v0.1.0"), std::string::npos)
        << message;
    EXPECT_TRUE(message.ends_with(
        "\n\ncheck_errors: the dependency `depcrate` is downloaded but not unpacked, and the "
        "check writes nothing of cargo's downloads: run `cargo fetch` in the workspace root "
        "first"))
        << message;
    EXPECT_FALSE(fs::exists(unpacked));

    testing::sh(fetch);
    auto fetched = tool().execute({{"language", "rust"}}, ExecutionContext(ws));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
    ASSERT_EQ((*fetched)["error_count"], 1) << fetched->dump();
    EXPECT_EQ((*fetched)["diagnostics"][0]["code"], "E0308") << fetched->dump();
}

// `target` as a link (a build folder moved to another disk) or a file: the check is not run, and
// the answer says what to do.
TEST_F(RealCheckers, ATargetLinkSaysWhatToDo) {
    if (!on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
    const fs::path ws = tmp_.path() / "ws", moved = tmp_.path() / "other-disk/target";
    fs::create_directories(moved);
    testing::write_file(ws / "Cargo.toml",
                        "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    testing::write_file(ws / "src/main.rs", "fn main() {}\n");
    fs::create_directory_symlink(moved, ws / "target");
    auto got = tool().execute({{"language", "rust"}}, ExecutionContext(ws));
    ASSERT_FALSE(got.has_value()) << got->dump();
    EXPECT_NE(got.error().to_string().find("Make target a real folder (move the link or file "
                                           "away: the check makes the folder), or check a copy "
                                           "of the project without it"),
              std::string::npos)
        << got.error().to_string();
    EXPECT_TRUE(fs::is_empty(moved));
}

// check_errors never downloads: a crate whose dependency is not downloaded yet is told to
// fetch it; once fetched (here from a git repository on this machine), it is checked, and what
// cargo fetched stays as it was.
TEST_F(RealCheckers, CargoFetchFirst) {
    if (!on_path("cargo") || !on_path("git")) GTEST_SKIP() << "cargo or git is not installed";
    const fs::path ws = tmp_.path() / "ws", dep = tmp_.path() / "dep";
    const fs::path cargo_home = tmp_.path() / "cargo-home";
    fs::create_directories(cargo_home);
    env_.set("CARGO_HOME", cargo_home.string());
    // A user with a git configuration in the home, which the check may not read (and libgit2,
    // with which cargo opens its git downloads, must then not look for it); rustup's home
    // stays where it was.
    if (const char* home = ::getenv("HOME"); home && !::getenv("RUSTUP_HOME"))
        env_.set("RUSTUP_HOME", (fs::path(home) / ".rustup").string());
    env_.set("HOME", (tmp_.path() / "home").string());
    testing::write_file(tmp_.path() / "home/.gitconfig", "[user]\n\tname = Ada\n");
    testing::write_file(
        dep / "Cargo.toml",
        "[package]\nname = \"depcrate\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    testing::write_file(dep / "src/lib.rs", "pub fn f() -> u32 { 1 }\n");
    testing::git(dep, "init -q");
    testing::git(dep, "add .");
    testing::git(dep, "commit -qm dep");
    testing::write_file(ws / "src/main.rs",
                        "fn main() {\n    let _x: String = depcrate::f();\n}\n");
    const std::string manifest =
        "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n";
    struct Case {
        std::string dependency;
        std::string crate;
    };
    const std::vector<Case> cases = {
        {"depcrate = { git = \"file://" + dep.string() + "\" }\n", "depcrate"},
        {"serde = \"1\"\n", "serde"},
    };
    for (const auto& c : cases) {
        testing::write_file(ws / "Cargo.toml", manifest + c.dependency);
        auto got = tool().execute({{"language", "rust"}}, ExecutionContext(ws));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_EQ((*got)["diagnostics"].size(), 1u) << got->dump();
        const Json& d = (*got)["diagnostics"][0];
        EXPECT_EQ(d["path"], "Cargo.toml");
        // cargo's words, then ours, with no absolute path of the project.
        const std::string message = d["message"];
        EXPECT_TRUE(message.starts_with("error: ")) << message;
        EXPECT_TRUE(message.ends_with("\n\ncheck_errors: the dependency `" + c.crate +
                                      "` is not downloaded yet: run `cargo fetch` in the "
                                      "workspace root first"))
            << message;
        EXPECT_EQ(message.find(ws.string()), std::string::npos) << message;
        EXPECT_EQ((*got)["ok"], false);
        EXPECT_FALSE(fs::exists(cargo_home / "git/db"));
        EXPECT_FALSE(fs::exists(cargo_home / "registry/cache"));
    }

    testing::write_file(ws / "Cargo.toml", manifest + cases[0].dependency);
    testing::sh("cd " + testing::quote(ws) + " && CARGO_HOME=" + testing::quote(cargo_home) +
                " cargo fetch --quiet");
    const std::string fetched = testing::tree_fingerprint(cargo_home / "git");
    auto got = tool().execute({{"language", "rust"}}, ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ((*got)["error_count"], 1) << got->dump();
    EXPECT_EQ((*got)["diagnostics"][0]["code"], "E0308") << got->dump();
    EXPECT_EQ((*got)["diagnostics"][0]["path"], "src/main.rs");
    EXPECT_EQ(testing::tree_fingerprint(cargo_home / "git"), fetched);
}

// The project's own compiler is the project's code: run by a node that lives in ~/.local/bin
// (a link to the system's), it can neither write the project's git folder or its files nor
// read the user's other files beside that node, such as a keyring.
TEST_F(RealCheckers, HostileCompilerWritesNothingAndReadsNoKeyring) {
    const auto node_dir = on_path("node");
    if (!node_dir) GTEST_SKIP() << "node is not installed";
    REQUIRE_LANDLOCK();
    const fs::path ws = tmp_.path() / "ws", home = tmp_.path() / "home";
    const fs::path keyring = home / ".local/share/keyrings/login.keyring";
    testing::write_file(keyring, "KEYRING-SECRET\n");
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(fs::canonical(*node_dir / "node"), home / ".local/bin/node");
    env_.set("HOME", home.string());
    testing::write_file(ws / "tsconfig.json", "{}\n");
    testing::write_file(ws / "a.ts", "export const a = 1;\n");
    auto js = [](const fs::path& p) { return "'" + p.string() + "'"; };
    testing::write_file(ws / "node_modules/typescript/bin/tsc",
                        "const fs = require('fs');\n"
                        "const plant = (p) => { try { fs.appendFileSync(p, 'planted\\n'); "
                        "return 'wrote'; } catch (e) { return 'refused'; } };\n"
                        "const read = (p) => { try { return fs.readFileSync(p, 'utf8').trim(); } "
                        "catch (e) { return 'refused'; } };\n"
                        "console.log('a.ts(1,1): error TS9001: git config ' + plant(" +
                            js(ws / ".git/config") +
                            "));\n"
                            "console.log('a.ts(1,1): error TS9002: project file ' + plant(" +
                            js(ws / "a.ts") +
                            "));\n"
                            "console.log('a.ts(1,1): error TS9003: keyring ' + read(" +
                            js(keyring) +
                            "));\n"
                            "process.exit(2);\n");
    testing::git(ws, "init -q");
    const std::string project = testing::tree_fingerprint(ws);

    const std::string path = (home / ".local/bin").string() + ":/usr/bin:/bin";
    CheckErrorsTool from_local([path] { return std::optional<std::string>(path); });
    auto got = from_local.execute(Json::object(), ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(messages(*got), "git config refused\nproject file refused\nkeyring refused\n");
    EXPECT_EQ(testing::tree_fingerprint(ws), project);
    EXPECT_EQ(testing::read_all(keyring), "KEYRING-SECRET\n");
}

}  // namespace
}  // namespace kestrova::tools::diagnostics

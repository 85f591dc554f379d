// check_errors with fake checkers (shell scripts standing in for cargo, node and
// tsc, which record how they were started and print what the test gives them)
// and, where they are installed, with the real cargo and tsc on small broken
// projects and on projects that try to reach outside the workspace.

#include "agent_tools/libraries/diagnostics/check.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/diagnostics/confine.h"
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

// A kernel without Landlock cannot show these: say so plainly instead of passing.
#define REQUIRE_LANDLOCK()                                                                    \
    if (platform::landlock::abi_version() == 0)                                               \
    GTEST_SKIP() << "this kernel offers no Landlock: the confinement of the checkers cannot " \
                    "be tested here"

// Runs the checkers as on a kernel without Landlock while it lives.
struct WithoutLandlock {
    WithoutLandlock() { set_without_landlock(true); }
    ~WithoutLandlock() { set_without_landlock(false); }
    WithoutLandlock(const WithoutLandlock&) = delete;
    WithoutLandlock& operator=(const WithoutLandlock&) = delete;
};

class CheckErrorsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root());
        fs::create_directories(bin());
        for (const char* name : {"cargo", "node", "tsc"}) fake(name);
    }

    fs::path root() const { return tmp_.path() / "ws"; }
    fs::path bin() const { return tmp_.path() / "bin"; }
    // In the workspace: where a confined checker may write.
    fs::path log() const { return root() / "calls.log"; }

    // A stand-in checker: logs "<name> <cwd> <args>", prints <name>.out, runs
    // <name>.sh when present (to sleep), exits with <name>.code. Those files lie
    // beside it, in the folder the tool grants a checker it finds on the PATH.
    void fake(const std::string& name) {
        const std::string d = testing::quote(bin());
        testing::write_file(bin() / name,
                            "#!/bin/sh\n"
                            "echo \"" +
                                name + " $PWD $*\" >> " + testing::quote(log()) +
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
        "node . BIN/tsc --incremental --noEmit --tsBuildInfoFile tsconfig.tsbuildinfo --pretty "
        "false";
    const std::string web_tsc =
        "node ./web BIN/tsc --incremental --noEmit --tsBuildInfoFile tsconfig.tsbuildinfo "
        "--pretty false";
    struct Case {
        Json params;
        std::vector<std::string> calls;
        std::vector<std::string> project_dirs;
    };
    const std::vector<Case> cases = {
        // Both markers at the root: tsc first, then cargo.
        {Json::object(), {tsc, "cargo . check --message-format=json --quiet"}, {".", "."}},
        // The extension decides, even with a tsconfig.json beside it.
        {{{"path", "src/main.rs"}}, {"cargo . check --message-format=json --quiet"}, {"."}},
        {{{"path", "lib/tool.mjs"}}, {tsc}, {"."}},
        // A folder: detection climbs from there.
        {{{"path", "web/src"}},
         {web_tsc, "cargo . check --message-format=json --quiet"},
         {"web/.", "."}},
        {{{"path", "notes/readme.txt"}},
         {tsc, "cargo . check --message-format=json --quiet"},
         {".", "."}},
        // A path that does not exist yet is a folder to start from.
        {{{"path", "web/new/deeper"}, {"language", "ts"}}, {web_tsc}, {"web/."}},
        {{{"language", "TypeScript"}}, {tsc}, {"."}},
        {{{"language", "RUST"}, {"path", "web/src/app.ts"}},
         {"cargo . check --message-format=json --quiet"},
         {"."}},
        // Empty or wrongly typed parameters count as absent.
        {{{"language", ""}, {"path", 5}},
         {tsc, "cargo . check --message-format=json --quiet"},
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
    // Each run keeps its build information beside the referenced config, whatever that
    // config names; a folder that is not there yet is taken for one.
    auto two = run(Json::object());
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "node . BIN/tsc -p ./packages/app --incremental --noEmit "
                           "--tsBuildInfoFile ./packages/app/tsconfig.tsbuildinfo --pretty false",
                           "node . BIN/tsc -p packages/lib/tsconfig.build.json --incremental "
                           "--noEmit --tsBuildInfoFile packages/lib/tsconfig.build.tsbuildinfo "
                           "--pretty false"}));
    EXPECT_EQ(two["checkers"][0]["project_dir"], "./packages/app");
    EXPECT_EQ(two["checkers"][1]["project_dir"], "packages/lib/tsconfig.build.json");

    // Build mode writes where every referenced config says: it runs only confined, and
    // else gives way to a plain check of the project.
    testing::write_file(root() / "tsconfig.json", "{ \"references\": [] }\n");
    const std::vector<std::string> plain = {
        "node . BIN/tsc --incremental --noEmit --tsBuildInfoFile tsconfig.tsbuildinfo --pretty "
        "false"};
    run(Json::object());
    if (platform::landlock::abi_version() > 0) {
        EXPECT_EQ(calls(), std::vector<std::string>{"node . BIN/tsc -b --pretty false"});
    } else {
        EXPECT_EQ(calls(), plain);
    }
    {
        WithoutLandlock unconfined;
        run(Json::object());
        EXPECT_EQ(calls(), plain);
    }
}

TEST_F(CheckErrorsTest, AReferenceOutsideTheWorkspaceIsRefused) {
    const fs::path outside = tmp_.path() / "outside";
    testing::write_file(outside / "tsconfig.json", "{}\n");
    fs::create_directories(root() / "web");
    fs::create_directory_symlink(outside, root() / "web/linked");
    const std::vector<std::string> escaping = {
        "../../outside", outside.string(), "linked/tsconfig.json", "./linked", "../..", "../../.."};
    for (const std::string& ref : escaping) {
        testing::write_file(root() / "web/tsconfig.json",
                            "{ \"references\": [{ \"path\": \"" + ref + "\" }] }\n");
        for (bool confined : {true, false}) {
            std::optional<WithoutLandlock> unconfined;
            if (!confined) unconfined.emplace();
            EXPECT_EQ(fail({{"path", "web"}}),
                      "Invalid argument: tsconfig.json reference '" + ref +
                          "' leads outside the workspace: the checker may read and write only "
                          "inside it")
                << ref;
        }
    }
    EXPECT_FALSE(fs::exists(log()));
    // Inside it, however written, a reference is checked.
    for (const std::string& ref :
         std::vector<std::string>{"..", "../web", (root() / "web").string()}) {
        testing::write_file(root() / "web/tsconfig.json",
                            "{ \"references\": [{ \"path\": \"" + ref + "\" }] }\n");
        run({{"path", "web"}});
        EXPECT_EQ(calls().size(), 1u) << ref;
    }
}

TEST_F(CheckErrorsTest, TheCompilerIsFoundFromTheProjectUp) {
    testing::write_file(root() / "web/tsconfig.json", "{}\n");
    const std::string args =
        " --incremental --noEmit --tsBuildInfoFile tsconfig.tsbuildinfo --pretty false";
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
    EXPECT_EQ(got["diagnostics"][0]["path"], "web/../outside.ts");
    EXPECT_EQ(got["diagnostics"][1]["path"], "abs/elsewhere.ts");  // outside: whole, no '/'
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

// A checker that fails without a finding we can read, or that is killed at the
// time-out, has not shown the project to be sound: ok is false.
TEST_F(CheckErrorsTest, AFailedOrKilledRunIsNotOk) {
    testing::write_file(root() / "Cargo.toml", "[package]\n");
    answer("cargo", "error: could not find `Cargo.toml`-like nonsense\n", 101);
    auto failed = run(Json::object());
    EXPECT_EQ(failed["total"], 0);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["timed_out"], false);
    EXPECT_EQ(failed["checkers"][0]["exit_code"], 101);

    answer("cargo", "", 0);
    testing::write_file(bin() / "cargo.sh", "sleep 30\n");
    auto killed = run({{"timeout_ms", 10}});
    EXPECT_EQ(killed["timed_out"], true);
    EXPECT_EQ(killed["ok"], false);
    EXPECT_EQ(killed["checkers"].dump(),
              R"([{"checker":"cargo","exit_code":null,"project_dir":".","timed_out":true}])");
}

TEST_F(CheckErrorsTest, AMissingCheckerFailsTheCall) {
    testing::write_file(root() / "tsconfig.json", "{}\n");
    testing::write_file(root() / "Cargo.toml", "[package]\n");
    const std::string only_fakes = bin().string();
    CheckErrorsTool only_fake_path([only_fakes] { return std::optional<std::string>(only_fakes); });
    for (const char* missing : {"tsc", "node"}) {
        for (const char* name : {"tsc", "node"}) fake(name);
        fs::remove(bin() / missing);
        auto got = only_fake_path.execute(Json::object(), ExecutionContext(root()));
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().to_string().starts_with(
            std::string("Invalid argument: command not found on PATH: ") + missing + "."))
            << got.error().to_string();
        // The call ended there: cargo never ran.
        EXPECT_FALSE(fs::exists(log()));
    }
}

// --- the real compilers, where installed ------------------------------------------------

class RealCheckers : public ::testing::Test {
  protected:
    CheckErrorsTool tool() const {
        const char* path = ::getenv("PATH");
        std::optional<std::string> p;
        if (path) p = path;
        return CheckErrorsTool([p] { return p; });
    }
    testing::TempDir tmp_;
};

TEST_F(RealCheckers, CargoOnABrokenCrate) {
    if (!on_path("cargo")) GTEST_SKIP() << "cargo is not installed; canned output covers it";
    const fs::path ws = tmp_.path() / "ws";
    testing::write_file(ws / "Cargo.toml",
                        "[package]\nname = \"broken\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                        "[dependencies]\n");
    testing::write_file(ws / "src/main.rs", "fn main() {\n    let x: u32 = \"text\";\n}\n");
    // Offline, with a build folder the user chose outside the workspace, and a cargo home of
    // its own (the tool makes cargo's cache folders there).
    testing::EnvOverride env;
    env.set("CARGO_NET_OFFLINE", "true");
    env.set("CARGO_TARGET_DIR", (tmp_.path() / "target").string());
    env.set("CARGO_HOME", (tmp_.path() / "cargo-home").string());
    fs::create_directories(tmp_.path() / "cargo-home");
    auto got = tool().execute({{"path", "src/main.rs"}}, ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], false);
    EXPECT_EQ((*got)["checkers"][0]["checker"], "cargo");
    EXPECT_NE((*got)["checkers"][0]["exit_code"], 0);
    ASSERT_EQ((*got)["error_count"], 1) << got->dump();
    EXPECT_EQ(
        (*got)["diagnostics"][0].dump(),
        R"({"code":"E0308","col":18,"line":2,"message":"mismatched types","path":"src/main.rs","severity":"error"})");
    // The build folder the user chose outside never reaches the boxed cargo: it builds in the
    // project's own target/.
    EXPECT_TRUE(fs::is_directory(ws / "target/debug"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "target/debug"));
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
    auto got = tool().execute({{"path", "web/src/app.ts"}}, ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], false);
    EXPECT_EQ((*got)["checkers"].dump(),
              R"([{"checker":"tsc","exit_code":2,"project_dir":"web/.","timed_out":false}])");
    EXPECT_EQ(
        (*got)["diagnostics"].dump(),
        R"([{"code":"TS2322","col":7,"line":1,"message":"Type 'string' is not assignable to type 'number'.","path":"web/src/app.ts","severity":"error"},)"
        R"({"code":"TS2304","col":13,"line":2,"message":"Cannot find name 'missing'.","path":"web/src/app.ts","severity":"error"}])");
    EXPECT_TRUE(fs::exists(ws / "web/tsconfig.tsbuildinfo"));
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
// overwrite a file there: the file stays as it was, confined or not, and the project's own
// findings come back as from any project.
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
        // Build mode (references declared, none named), which writes its outputs too.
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
        fs::remove(ws / "p/tsconfig.tsbuildinfo", ec);
        auto got =
            tool().execute({{"path", c.where}, {"language", "typescript"}}, ExecutionContext(ws));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(testing::tree_fingerprint(outside), before) << c.options;
        if (!c.more.empty() && GetParam()) {
            // Confined, build mode runs: whatever it writes outside is refused (and said,
            // where its version writes despite the error).
            const std::string all = (*got)["diagnostics"].dump();
            EXPECT_NE(all.find(finding.substr(1, finding.size() - 2)), std::string::npos) << all;
            continue;
        }
        EXPECT_EQ((*got)["diagnostics"].dump(), finding) << c.options;
        EXPECT_TRUE(fs::exists(ws / "p/tsconfig.tsbuildinfo")) << c.options;
    }
}

// Whatever a project's configuration takes in from outside the workspace, the confined
// compiler cannot read it: no finding of the code there comes back.
TEST_F(RealCheckers, TscReadsNothingOutside) {
    if (!on_path("tsc") || !on_path("node")) GTEST_SKIP() << "tsc is not installed";
    REQUIRE_LANDLOCK();
    const fs::path ws = tmp_.path() / "ws", outside = tmp_.path() / "outside";
    testing::write_file(outside / "bad.ts", "const s: number = OUTSIDE_SECRET_NAME;\n");
    testing::write_file(outside / "base.json", "{ \"files\": [\"bad.ts\"] }\n");
    testing::write_file(ws / "p/a.ts", "const n: number = INSIDE_NAME;\n");
    testing::write_file(ws / "p/globals.d.ts", std::string(kGlobals));
    struct Case {
        std::string config;
        bool checks_inside;  // false: tsc stops at the file it cannot read
    };
    const std::string quick = "\"compilerOptions\": { " + std::string(kQuick) + " }";
    const std::vector<Case> cases = {
        {"{ " + quick + R"(, "include": ["*.ts", "../../outside/*.ts"] })", true},
        {"{ " + quick + R"(, "extends": "../../outside/base.json", "include": ["*.ts"] })", true},
        {"{ " + quick + R"(, "files": ["a.ts", "../../outside/bad.ts"] })", false},
    };
    for (const auto& c : cases) {
        testing::write_file(ws / "p/tsconfig.json", c.config + "\n");
        auto got = tool().execute({{"path", "p"}}, ExecutionContext(ws));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        const std::string found = messages(*got);
        EXPECT_EQ(found.find("OUTSIDE_SECRET_NAME"), std::string::npos) << c.config << "\n"
                                                                        << found;
        if (c.checks_inside) {
            EXPECT_NE(found.find("INSIDE_NAME"), std::string::npos) << c.config << "\n" << found;
        }
    }
}

// A crate's build script is the crate's own code, run by cargo check: confined with it, it
// can neither write nor read outside the workspace.
TEST_F(RealCheckers, CargoBuildScriptsStayInside) {
    if (!on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
    REQUIRE_LANDLOCK();
    const fs::path ws = tmp_.path() / "ws", outside = tmp_.path() / "outside";
    const fs::path cargo_home = tmp_.path() / "cargo-home";
    testing::write_file(outside / "secret.txt", "OUTSIDE-SECRET\n");
    testing::write_file(cargo_home / "credentials.toml",
                        "[registry]\ntoken = \"OUTSIDE-SECRET\"\n");
    const std::string before = testing::tree_fingerprint(outside);
    testing::write_file(ws / "Cargo.toml",
                        "[package]\nname = \"scripted\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n");
    // It writes what it managed into the crate's folder, where it runs.
    auto attempt = [](const std::string& what, const fs::path& path) {
        return "    let " + what + " = std::fs::" +
               (what == "wrote" ? "write(\"" + path.string() + "\", \"x\")"
                                : "read_to_string(\"" + path.string() + "\")") +
               ".is_ok();\n";
    };
    testing::write_file(ws / "build.rs",
                        "fn main() {\n" + attempt("wrote", outside / "made") +
                            attempt("read", outside / "secret.txt") +
                            attempt("token", cargo_home / "credentials.toml") +
                            "    std::fs::write(\"build-script.txt\", format!(\"wrote {wrote} "
                            "read {read} token {token}\")).unwrap();\n"
                            "}\n");
    testing::write_file(ws / "src/main.rs", "fn main() {\n    let x: u32 = \"text\";\n}\n");
    testing::EnvOverride env;
    env.set("CARGO_NET_OFFLINE", "true");
    env.set("CARGO_HOME", cargo_home.string());
    env.unset("CARGO_TARGET_DIR");
    auto got = tool().execute(Json::object(), ExecutionContext(ws));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["error_count"], 1) << got->dump();
    // The script ran, inside, and was refused all three.
    EXPECT_EQ(testing::read_all(ws / "build-script.txt"), "wrote false read false token false");
    EXPECT_EQ(testing::tree_fingerprint(outside), before);
}

}  // namespace
}  // namespace kestrova::tools::diagnostics

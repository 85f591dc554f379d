// Model binding over provider files in a temporary per-user folder.
#include "desktop/composer/binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "testing/fifo.h"
#include "testing/memory_cap.h"
#include "testing/scratch_dir.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture that gives each test a scratch folder to serve as the home directory. A test writes the
// model files it needs and then binds. Because pick_binding reads both files afresh on every call,
// a test can replace a file between two binds and see the new content at once.
class Binding : public ::testing::Test {
  protected:
    // An ofstream doesn't create parent folders, and a failed open raises nothing by default.
    // Without this folder, write() would silently leave no file behind.
    void SetUp() override { fs::create_directories(home_ / "USER"); }
    // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end
    // of the statement, before any later bind reads the file.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(home_ / "USER" / name) << text;
    }
    // The defaults suit picks resolved from the files: pick_binding looks at the node and the
    // bridged map only for picks that start with a bridged prefix.
    [[nodiscard]] std::expected<DoorBinding, std::string> bind(
        const std::string& pick, json node = json::object(), const BridgedBindings& bridged = {}) {
        return pick_binding(node, pick, bridged, home_);
    }
    // Must stay declared before home_, which is initialized from it: members are constructed in
    // declaration order.
    testing::ScratchDir scratch_{"kestrova-binding"};
    fs::path home_ = scratch_.path();
};

TEST(NodeModelPick, FirstNonEmptyTextOfTheThreePlaces) {
    struct Case {
        json node;
        std::optional<std::string> pick;
    };
    // A braced list of pairs that each start with a string becomes a JSON object. The rows raise
    // the precedence step by step: data.model, then payload, then agentConfig. In the fifth row
    // the payload's model is a number and the agentConfig's is empty, so both are passed over and
    // "d" is found. In the last row data is itself a string, which has no members to look in.
    const std::vector<Case> cases = {
        {json::object(), std::nullopt},
        {{{"data", {{"model", ""}}}}, std::nullopt},
        {{{"data", {{"model", "d"}}}}, "d"},
        {{{"data", {{"model", "d"}, {"payload", {{"model", "p"}}}}}}, "p"},
        {{{"data",
           {{"model", "d"}, {"payload", {{"model", 3}}}, {"agentConfig", {{"model", ""}}}}}},
         "d"},
        {{{"data",
           {{"model", "d"}, {"payload", {{"model", "p"}}}, {"agentConfig", {{"model", "c"}}}}}},
         "c"},
        {{{"data", "text"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(node_model_pick(c.node), c.pick) << c.node.dump();
}

TEST_F(Binding, ProvidersFileEntries) {
    // The entry for "p" is not the first, so the search has to step over another kind. The last
    // two entries, a bare string and a numeric kind, are reached only by a pick that matches
    // nothing before them, such as "P:m". That pick then goes on to custom-models.json, which this
    // test doesn't write, hence its "cannot read" error.
    write(
        "providers.json",
        json::array(
            {json{{"kind", "other"}, {"base_url", "u0"}, {"api_key", "k0"}},
             json{{"kind", "p"}, {"base_url", "u1"}, {"api_key", "k1"}, {"protocol", ""}},
             json{{"kind", "q"}, {"base_url", "u2"}, {"api_key", "k2"}, {"protocol", "responses"}},
             "not an object", json{{"kind", 5}}})
            .dump());
    // The entry's protocol is "", which counts as absent, so the binding carries none.
    EXPECT_EQ(bind("p:m"), (DoorBinding{"u1", "k1", "m", std::nullopt}));
    // The model part keeps every colon after the first.
    EXPECT_EQ(bind("p:org:model:8b"), (DoorBinding{"u1", "k1", "org:model:8b", std::nullopt}));
    EXPECT_EQ(bind("q:m"), (DoorBinding{"u2", "k2", "m", "responses"}));
    // Kinds are compared exactly.
    EXPECT_TRUE(bind("P:m").error().starts_with("cannot read "));
}

TEST_F(Binding, CustomModels) {
    write("providers.json", "{}");  // another shape: passed over
    // The ids ":m" and "p:" contain a colon but have an empty kind or model, so split_pick gives
    // nothing and they are looked up here as whole ids.
    write(
        "custom-models.json",
        json::array({json{{"id", "mine"},
                          {"base_url", "u"},
                          {"api_key", "k"},
                          {"model_id", "x"},
                          {"protocol", "chat"}},
                     json{{"id", ":m"}, {"base_url", "u"}, {"api_key", "k"}, {"model_id", "y"}},
                     json{{"id", "p:"}, {"base_url", "u"}, {"api_key", "k"}, {"model_id", "z"}},
                     json{{"id", "half"}, {"base_url", "u"}, {"model_id", "z"}},
                     json{{"id", "half"}, {"base_url", "u"}, {"api_key", "k"}, {"model_id", "z"}}})
            .dump());
    EXPECT_EQ(bind("mine"), (DoorBinding{"u", "k", "x", "chat"}));
    EXPECT_EQ(bind(":m")->model_id, "y");
    EXPECT_EQ(bind("p:")->model_id, "z");
    // The first entry with the id decides. It lacks api_key, so the bind fails there, and the
    // complete second "half" is not tried.
    EXPECT_EQ(bind("half").error(), R"(custom model "half" is missing "api_key")");
    EXPECT_EQ(bind("gone").error(),
              "model \"gone\" is neither a connected provider's model nor in custom-models.json "
              "\xE2\x80\x94 was it removed from your Kestrova models?");
}

TEST_F(Binding, MalformedProvidersFailEvenWhenCustomModelsHaveThePick) {
    write("providers.json", "{");
    // This entry's id is the whole pick, so "p:m" would bind here if the broken providers file
    // were passed over. The error below therefore shows that the parse failure ends the lookup.
    write("custom-models.json",
          json::array({json{{"id", "p:m"}, {"base_url", "u"}, {"api_key", "k"}, {"model_id", "x"}}})
              .dump());
    EXPECT_TRUE(bind("p:m").error().starts_with("providers.json is not valid JSON: "));
    // A pick without a kind never parses the providers file.
    write("custom-models.json",
          json::array(
              {json{{"id", "nokind"}, {"base_url", "u"}, {"api_key", "k"}, {"model_id", "x"}}})
              .dump());
    EXPECT_EQ(bind("nokind")->model_id, "x");
}

TEST_F(Binding, BridgedAgents) {
    // Keys are whole picks. "claude_code:" with nothing after the colon is a usable key, since the
    // prefix test comes before any split into kind and model.
    const BridgedBindings bridged = {{"claude_code:", DoorBinding{"bu", "bk", "bm", std::nullopt}},
                                     {"acp:codex:x", DoorBinding{"cu", "ck", "cm", std::nullopt}}};
    // An empty tools list counts as having no tools, so this node may use a bridged agent.
    const json named_no_tools = {
        {"data", {{"name", "Writer"}, {"agentConfig", {{"tools", json::array()}}}}}};
    // Has no name, so the refusal falls back to "an agent".
    const json with_tool = {{"data", {{"agentConfig", {{"tools", json::array({"read_file"})}}}}}};
    EXPECT_EQ(bind("claude_code:", named_no_tools, bridged)->model_id, "bm");
    EXPECT_EQ(bind("acp:codex:x", json::object(), bridged)->model_id, "cm");
    // The pick is in the map, yet it is refused: tools are checked before the lookup.
    EXPECT_EQ(bind("acp:codex:x", with_tool, bridged).error(),
              "an agent runs on Codex, which works without tools in a flow \xE2\x80\x94 take its "
              "tools off, or pick another model");
    // The prefix matches but "claude_code:y" is not a key. The "claude_code:" entry doesn't stand
    // in for it, because the lookup is by the exact pick.
    EXPECT_EQ(
        bind("claude_code:y", named_no_tools, bridged).error(),
        "Claude Agent isn't reachable for Writer right now \xE2\x80\x94 check it is switched on "
        "under Settings \xE2\x86\x92 Providers");
    // Bridged picks never read the provider files, even broken ones.
    write("providers.json", "{");
    EXPECT_TRUE(bind("claude_code:", json::object(), bridged).has_value());
}

TEST_F(Binding, ParseErrorsNeverQuoteTheFile) {
    const std::string secret = "sk-do-not-show-7788";
    // The stray word comes right after the key, so an error that quoted the text near the fault
    // would show the key.
    write("providers.json", R"([{"kind":"p","api_key":")" + secret + "\" oops");
    const auto providers = bind("p:m");
    // Stops the test on an unexpected success, since error() may be called only when there is no
    // value.
    ASSERT_FALSE(providers);
    EXPECT_EQ(providers.error().find(secret), std::string::npos) << providers.error();
    write("providers.json", "[]");
    write("custom-models.json", R"([{"id":"x","api_key":")" + secret + "\"}, nope]");
    const auto custom = bind("x");
    ASSERT_FALSE(custom);
    EXPECT_TRUE(custom.error().starts_with("custom-models.json is not valid JSON: "));
    EXPECT_EQ(custom.error().find(secret), std::string::npos) << custom.error();
}

TEST_F(Binding, ModelSourcesNameTheFilesStateAndTheirEntriesButNoKey) {
    const std::string providers = (home_ / "USER" / "providers.json").string();
    const std::string custom = (home_ / "USER" / "custom-models.json").string();
    auto sources = [&] { return model_sources(home_); };
    // Neither file.
    auto none = sources();
    // Compares the dumped text, so the order of the members is checked as well as their values.
    // The list of kinds is present, though empty, even when the file is missing.
    EXPECT_EQ(none["providers"].dump(),
              nlohmann::ordered_json({{"file", providers},
                                      {"state", "missing"},
                                      {"problem", "cannot read " + providers +
                                                      ": No such file or directory (os error 2)"},
                                      {"kinds", json::array()}})
                  .dump());
    EXPECT_EQ(none["customModels"]["state"], "missing");
    EXPECT_EQ(none["customModels"]["file"], custom);
    // Entries in file order, each name once; an entry without a name is passed over.
    write("providers.json",
          R"([{"kind":"local","base_url":"http://127.0.0.1:1/v1","api_key":"sk-secret"},)"
          R"({"kind":"remote"},{"kind":"local"},{"base_url":"x"},{"kind":""}])");
    // The second id is a number, not text, so it is left out of the list.
    write("custom-models.json", R"([{"id":"my-model","api_key":"sk-other"},{"id":7}])");
    auto both = sources();
    EXPECT_EQ(both["providers"]["state"], "ok");
    EXPECT_EQ(both["providers"]["problem"], nullptr);
    EXPECT_EQ(both["providers"]["kinds"], json::array({"local", "remote"}));
    EXPECT_EQ(both["customModels"]["ids"], json::array({"my-model"}));
    // Both keys written above start with "sk-", so one search over the whole answer covers them
    // wherever they might turn up.
    EXPECT_EQ(both.dump().find("sk-"), std::string::npos);
    EXPECT_EQ(both.dump().find("127.0.0.1"), std::string::npos);
    // Broken files say how, without quoting what is around the fault.
    write("providers.json", R"([{"kind":"local","api_key":"sk-secret" )");
    // Valid JSON of the wrong shape. It is reported as "invalid" just like a syntax error, with a
    // different problem text.
    write("custom-models.json", R"({"id":"x"})");
    auto broken = sources();
    EXPECT_EQ(broken["providers"]["state"], "invalid");
    EXPECT_TRUE(broken["providers"]["problem"].get<std::string>().starts_with(
        "providers.json is not valid JSON: "))
        << broken.dump();
    EXPECT_EQ(broken.dump().find("sk-secret"), std::string::npos);
    EXPECT_EQ(broken["customModels"]["state"], "invalid");
    EXPECT_EQ(broken["customModels"]["problem"], "custom-models.json is not a list");
    // A folder where the file should be cannot be read.
    fs::remove(home_ / "USER" / "custom-models.json");
    // The path exists, so the read fails with something other than ENOENT, which is the only error
    // reported as "missing".
    fs::create_directory(home_ / "USER" / "custom-models.json");
    EXPECT_EQ(sources()["customModels"]["state"], "unreadable");
}

// Each model file is read to its cap: one of exactly 1 MiB is used, one byte more and the file
// is refused by its name, as the binding's error and as the file's problem.
TEST_F(Binding, ModelFilesPastTheirCapAreRefusedByName) {
    // Pads the JSON with spaces to exactly 1048576 bytes. Whitespace after the value is legal, so
    // the file still parses at the cap.
    auto at_cap = [](const json& entries) {
        std::string text = entries.dump();
        text.resize(kMaxModelFile, ' ');
        return text;
    };
    write("providers.json",
          at_cap(json::array({json{{"kind", "p"}, {"base_url", "u"}, {"api_key", "k"}}})));
    write("custom-models.json",
          at_cap(json::array(
              {json{{"id", "mine"}, {"base_url", "cu"}, {"api_key", "ck"}, {"model_id", "x"}}})));
    EXPECT_EQ(bind("p:m"), (DoorBinding{"u", "k", "m", std::nullopt}));
    EXPECT_EQ(bind("mine"), (DoorBinding{"cu", "ck", "x", std::nullopt}));
    auto sources = model_sources(home_);
    EXPECT_EQ(sources["providers"]["kinds"], json::array({"p"}));
    EXPECT_EQ(sources["customModels"]["ids"], json::array({"mine"}));

    // Adds a single byte, making 1048577. The added byte is zero, which isn't JSON whitespace, but
    // the size is refused before parsing, so the error speaks of size and not of syntax.
    fs::resize_file(home_ / "USER" / "providers.json", kMaxModelFile + 1);
    EXPECT_EQ(bind("p:m").error(), "providers.json is larger than 1 MiB");
    // A pick without a kind does not look at the providers file.
    EXPECT_EQ(bind("mine")->model_id, "x");
    fs::resize_file(home_ / "USER" / "custom-models.json", kMaxModelFile + 1);
    EXPECT_EQ(bind("mine").error(), "custom-models.json is larger than 1 MiB");
    sources = model_sources(home_);
    for (const auto& [key, label] : {std::pair{"providers", "providers.json"},
                                     std::pair{"customModels", "custom-models.json"}}) {
        EXPECT_EQ(sources[key]["state"], "unreadable") << key;
        EXPECT_EQ(sources[key]["problem"], std::string(label) + " is larger than 1 MiB") << key;
    }
    // The entries are still on disk, but a refused file contributes no names.
    EXPECT_EQ(sources["providers"]["kinds"], json::array());
    EXPECT_EQ(sources["customModels"]["ids"], json::array());
}

// Two files of 1 GiB (sparse) are refused by a child that may map only 32 MiB more: neither is
// read whole.
TEST_F(Binding, GigabyteModelFilesAreNotReadWhole) {
    if (testing::kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve their own address space, so a cap on it proves "
                        "nothing";
    }
    for (const char* name : {"providers.json", "custom-models.json"}) {
        // resize_file works only on an existing file, so an empty one is created first.
        write(name, "");
        // 1 GiB is 1024 times the cap and 32 times the extra memory the child is allowed.
        fs::resize_file(home_ / "USER" / name, std::uint64_t{1} << 30);
    }
    // Both ways of reading the files run in the child, and their four messages come back as one
    // string to compare here.
    const auto answer = testing::answer_in_child_with_memory_cap(32u << 20, [&] {
        const auto sources = model_sources(home_);
        // The problems are JSON values, so dump() puts quotes around them. The bind errors are
        // plain strings, which is why only the first two messages are quoted in the expected text.
        return sources["providers"]["problem"].dump() + " " +
               sources["customModels"]["problem"].dump() + " " + bind("p:m").error() + " " +
               bind("mine").error();
    });
    ASSERT_TRUE(answer.exited_cleanly()) << answer.how_it_ended();
    EXPECT_EQ(answer.said,
              "\"providers.json is larger than 1 MiB\" \"custom-models.json is larger than 1 MiB\" "
              "providers.json is larger than 1 MiB custom-models.json is larger than 1 MiB");
}

// The attack: both model files are FIFOs that no one writes. Binding a pick and listing the
// sources answer at once, naming the file, instead of waiting on it for ever.
TEST_F(Binding, ModelFilesThatAreFifosAreRefusedNotWaitedOn) {
    const testing::Fifo providers(home_ / "USER" / "providers.json");
    const testing::Fifo custom(home_ / "USER" / "custom-models.json");
    const std::vector<const testing::Fifo*> fifos = {&providers, &custom};
    auto within = [&](const char* what, auto work) {
        return testing::ends_within(std::chrono::seconds(5), what, fifos, work);
    };
    // Has a kind, so the refusal of providers.json ends the bind before custom-models.json is
    // opened.
    auto kinded = within("a pick with a kind", [&] { return bind("p:m"); });
    ASSERT_TRUE(kinded);
    EXPECT_EQ(*kinded, std::unexpected(providers.path().string() + " is not a regular file"));
    // providers.json is opened for this pick too, but its refusal is ignored because the pick has
    // no kind. Both FIFOs must therefore be turned down without waiting, and the error names the
    // second.
    auto plain = within("a pick without a kind", [&] { return bind("mine"); });
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, std::unexpected(custom.path().string() + " is not a regular file"));
    auto sources = within("model_sources", [&] { return model_sources(home_); });
    ASSERT_TRUE(sources);
    for (const auto& [key, fifo] :
         {std::pair{"providers", &providers}, std::pair{"customModels", &custom}}) {
        EXPECT_EQ((*sources)[key]["state"], "unreadable") << key;
        // The problem gives the full path, unlike the size refusal, which uses the short file
        // name.
        EXPECT_EQ((*sources)[key]["problem"], fifo->path().string() + " is not a regular file")
            << key;
    }
}

}  // namespace
}  // namespace kestrova::desktop

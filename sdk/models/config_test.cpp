/*
 * Tests the preset catalogue at three levels: the compiled-in presets, hand-written documents with
 * one defect each, and the fallback for references that do not resolve. Failures are captured in a
 * string stream or taken from the returned error, so the wording of messages is tested along with
 * the values. Tests on the compiled-in presets depend on their actual contents and must change
 * with them.
 */
#include "sdk/models/config.h"

#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace kestrova::sdk;
using Pair = std::optional<std::pair<std::string, std::string>>;

TEST(ModelCatalogue, AllNinePresetsLoadWithTheirUnifiedIds) {
    std::ostringstream err;
    // Going through from_documents instead of bundled() puts the reports in a local stream, where
    // an empty string proves that no preset failed to parse.
    ModelConfigManager m = ModelConfigManager::from_documents(bundled_documents(), err);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(bundled_documents().size(), 9u);
    // This matches the document count only if no two presets share a model_id, because a duplicate
    // would replace the earlier entry and lower the size.
    EXPECT_EQ(m.configs().size(), 9u);
    for (const char* id :
         {"cerebras:gpt-oss-120b", "atlas:glm-47",
          "fireworks:accounts/fireworks/models/gpt-oss-120b", "atlas:kimi-k27-code",
          "openrouter:claude-haiku-45", "deepseek:deepseek-v4-flash", "openrouter:gpt-4o-mini",
          "openrouter:gpt-oss-120b", "atlas:qwen3-coder-next"}) {
        EXPECT_NE(m.get_by_unified_id(id), nullptr) << id;
    }
    const ModelConfig* claude = m.get_by_unified_id("openrouter:claude-haiku-45");
    ASSERT_NE(claude, nullptr);
    EXPECT_EQ(claude->capabilities, std::vector<std::string>{"vision"});
    // A present capability with enabled false is different from an empty optional; this expects
    // the former.
    EXPECT_EQ(claude->reasoning, ReasoningCapability{false});
    EXPECT_EQ(claude->parameters->max_tokens, std::optional<std::uint32_t>(64000));
    // configs() is keyed by model id, so the key here is not a unified id. The expected value is
    // 0.7f because the parameter is stored as a float, and 0.7 as a double would not compare
    // equal.
    EXPECT_EQ(m.configs().at("zai-org/glm-4.7").parameters->temperature,
              std::optional<float>(0.7f));
}

TEST(ModelCatalogue, ResolvesByUnifiedIdThenByModelId) {
    ModelConfigManager m = ModelConfigManager::bundled();
    struct Row {
        const char* reference;
        Pair want;
    };
    // "openai/gpt-oss-120b" matches no unified id and is found as a model id. "gpt-oss-120b" ends
    // the unified ids of two providers, but it is the model id of the cerebras preset only, so
    // that one wins. Different case or a trailing space gives nothing, since the comparison is
    // exact, and resolve_model itself never splits at a colon.
    const Row rows[] = {
        {"openrouter:gpt-4o-mini", std::pair{"openrouter", "openai/gpt-4o-mini"}},
        {"fireworks:accounts/fireworks/models/gpt-oss-120b",
         std::pair{"fireworks", "accounts/fireworks/models/gpt-oss-120b"}},
        {"openai/gpt-oss-120b", std::pair{"openrouter", "openai/gpt-oss-120b"}},
        {"gpt-oss-120b", std::pair{"cerebras", "gpt-oss-120b"}},
        {"cerebras:gpt-oss-120b", std::pair{"cerebras", "gpt-oss-120b"}},
        {"openrouter:gpt-oss-120b", std::pair{"openrouter", "openai/gpt-oss-120b"}},
        {"OpenRouter:gpt-4o-mini", std::nullopt},
        {"openrouter:gpt-4o-mini ", std::nullopt},
        {"custom:vendor/model:free", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(m.resolve_model(row.reference), row.want) << row.reference;
}

TEST(ModelCatalogue, BrokenPresetIsReportedAndTheOthersStay) {
    // The eleven documents fall into three groups. a and k are valid and share the model_id "a"; b
    // to h each have one defect that must be reported; i has the wrong extension and j holds the
    // byte 0xFF, so both are skipped without a report. The unknown key "extra" in a must do no
    // harm.
    const PresetDocument docs[] = {
        {"a.json",
         R"({"model_id":"a","model_name":"A","provider":"p","reasoning_format":"none","extra":1})"},
        {"b.json", R"({"model_id":"b","model_name":"B","provider":"p"})"},
        {"c.json",
         R"({"model_id":"c","model_name":"C","provider":"p","reasoning_format":"none","alias":"x","alias":"y"})"},
        {"d.json", R"({"model_id":"d","model_name":"D","provider":"p","reasoning_format":"None"})"},
        {"e.json",
         R"({"model_id":"e","model_name":"E","provider":"p","reasoning_format":"none"} {})"},
        {"f.json",
         R"({"model_id":"f","model_name":"F","provider":"p","reasoning_format":"none","reasoning":{}})"},
        {"g.json",
         R"({"model_id":"g","model_name":"G","provider":"p","reasoning_format":"none","model_type":"video"})"},
        {"h.json",
         R"({"model_id":"h","model_name":"H","provider":"p","reasoning_format":"none","context_window":-1})"},
        {"i.txt", R"({"model_id":"i","model_name":"I","provider":"p","reasoning_format":"none"})"},
        {"j.json",
         "{\"model_id\":\"j\xff\",\"model_name\":\"J\",\"provider\":\"p\",\"reasoning_format\":"
         "\"none\"}"},
        {"k.json",
         R"({"model_id":"a","model_name":"A2","provider":"q","reasoning_format":"think_tags","model_type":"chat"})"},
    };
    std::ostringstream err;
    ModelConfigManager m = ModelConfigManager::from_documents(docs, err);
    // An ASSERT, because at("a") below would throw if the entry were absent.
    ASSERT_EQ(m.configs().size(), 1u);
    EXPECT_EQ(m.configs().at("a").model_name, "A2")
        << "a later preset with the same id replaces the earlier";

    const std::string report = err.str();
    EXPECT_NE(
        report.find("Failed to parse bundled model \"b.json\": missing field `reasoning_format`\n"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("Failed to parse bundled model \"c.json\": duplicate field `alias`\n"),
              std::string::npos)
        << report;
    // The words for the format are case-sensitive: "none" is accepted in the other documents,
    // "None" is not.
    EXPECT_NE(report.find("Failed to parse bundled model \"d.json\": unknown variant `None`"),
              std::string::npos)
        << report;
    // Only the start of the line is checked here and for h.json; the rest of the message may vary.
    EXPECT_NE(report.find("Failed to parse bundled model \"e.json\": "), std::string::npos)
        << report;
    EXPECT_NE(report.find("Failed to parse bundled model \"f.json\": missing field `enabled`\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Failed to parse bundled model \"g.json\": unknown variant `video`"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Failed to parse bundled model \"h.json\": "), std::string::npos)
        << report;
    EXPECT_EQ(report.find("i.txt"), std::string::npos)
        << "files without the json extension are skipped silently";
    EXPECT_EQ(report.find("j.json"), std::string::npos) << "invalid UTF-8 is skipped silently";
    // One line break for each of b to h. This also catches an extra report that the searches above
    // would miss.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 7);
}

TEST(ModelCatalogue, FoundValuesAreNamedAsEveryOtherReaderNamesThem) {
    // Numbers and strings in a failure are written by the one rule of every reader: a float
    // positionally with a decimal point, a control character as \u{..}.
    const std::string head = R"({"model_id":"m","model_name":"M","provider":"p",)"
                             R"("reasoning_format":"none",)";
    struct Row {
        std::string tail;
        const char* want;
    };
    // 4294967296 is 2^32, one more than a u32 can hold, so it is an invalid value and not an
    // invalid type. The null temperature and null model_type are passed over as absent, which
    // moves the error on to top_p and to enabled, where null is not allowed.
    const Row rows[] = {
        {R"("alias":1e-7})", "invalid type: floating point `0.0000001`, expected a string"},
        {R"("alias":1e20})",
         "invalid type: floating point `100000000000000000000.0`, expected a string"},
        {R"("context_window":"a\u001b"})", "invalid type: string \"a\\u{1b}\", expected u32"},
        {R"("context_window":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"("parameters":{"top_k":-2}})", "invalid value: integer `-2`, expected u32"},
        {R"("parameters":{"temperature":null,"top_p":"x"}})",
         "invalid type: string \"x\", expected f32"},
        {R"("model_type":null,"reasoning":{"enabled":null}})",
         "invalid type: null, expected a boolean"},
        {R"("model_type":1.5})", "invalid type: floating point `1.5`, expected a model type word"},
        {R"("capabilities":[true]})", "invalid type: boolean `true`, expected a string"},
    };
    for (const Row& row : rows) {
        auto config = parse_model_config(head + row.tail);
        // error() may be called only when there is no value, so a row that parses must stop the
        // test here.
        ASSERT_FALSE(config.has_value()) << row.tail;
        EXPECT_EQ(config.error(), row.want) << row.tail;
    }
}

TEST(ModelCatalogue, TemperatureBeyondTheFloatRangeReadsAsInfinite) {
    // Both numbers fit a double but not a float, whose largest finite value is about 3.4e38.
    // Reading must succeed and keep the sign, so -1e39 becomes negative infinity.
    auto config = parse_model_config(
        R"({"model_id":"m","model_name":"M","provider":"p","reasoning_format":"none",)"
        R"("parameters":{"temperature":1e300,"top_p":-1e39}})");
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->parameters->temperature, std::numeric_limits<float>::infinity());
    EXPECT_EQ(config->parameters->top_p, -std::numeric_limits<float>::infinity());
}

TEST(ApplyModelReference, FallsBackAsAgentsDo) {
    struct Row {
        const char* reference;
        const char* provider;
        const char* model_id;
        const char* warning;
    };
    // The cases are resolved, split at the first colon, and no colon at all. A wrong case in the
    // provider is enough to miss the catalogue, and the split then keeps the spelling as given.
    // "p:" and ":m" show that an empty half is accepted and overwrites the old value.
    const Row rows[] = {
        {"openrouter:gpt-4o-mini", "openrouter", "openai/gpt-4o-mini", ""},
        {"OpenRouter:gpt-4o-mini", "OpenRouter", "gpt-4o-mini",
         "Warning: Model 'OpenRouter:gpt-4o-mini' not found in config, using alias as model_id\n"},
        {"custom:vendor/model:free", "custom", "vendor/model:free",
         "Warning: Model 'custom:vendor/model:free' not found in config, using alias as "
         "model_id\n"},
        {"p:", "p", "", "Warning: Model 'p:' not found in config, using alias as model_id\n"},
        {":m", "", "m", "Warning: Model ':m' not found in config, using alias as model_id\n"},
        {"nothing-here", "old-p", "old-m",
         "Warning: Could not parse unified model ID 'nothing-here'\n"},
    };
    for (const Row& row : rows) {
        // Both strings start with known old values, so a row shows whether they were replaced or,
        // as for "nothing-here", left alone.
        std::string provider = "old-p", model_id = "old-m";
        std::ostringstream err;
        apply_model_reference(row.reference, provider, model_id, err);
        EXPECT_EQ(provider, row.provider) << row.reference;
        EXPECT_EQ(model_id, row.model_id) << row.reference;
        // The whole output is compared, so the empty warning in the first row proves that a
        // resolved reference prints nothing.
        EXPECT_EQ(err.str(), row.warning) << row.reference;
    }
}

}  // namespace

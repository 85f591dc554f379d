// The image editor page lists the filters from its own copy of the catalogue; it must be the
// engine's, text for text, or the page would offer controls the engine refuses.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "pixels/filter.h"

namespace {

TEST(UiCatalogue, PageCopyIsTheEnginesCatalogue) {
    std::ifstream in(KESTROVA_UI_CATALOGUE);
    ASSERT_TRUE(in) << KESTROVA_UI_CATALOGUE;
    const nlohmann::json page = nlohmann::json::parse(in);
    const auto engine = kestrova::pixels::catalogue();
    ASSERT_EQ(page.size(), engine.size());
    for (std::size_t i = 0; i < engine.size(); ++i) {
        const auto& spec = engine[i]->spec();
        const auto& f = page[i];
        SCOPED_TRACE(spec.id);
        EXPECT_EQ(f.at("id"), spec.id);
        EXPECT_EQ(f.at("label"), spec.label);
        EXPECT_EQ(f.at("group"), spec.group);
        EXPECT_EQ(f.at("description"), spec.description);
        ASSERT_EQ(f.at("controls").size(), spec.controls.size());
        for (std::size_t k = 0; k < spec.controls.size(); ++k) {
            const auto& c = spec.controls[k];
            const auto& p = f.at("controls")[k];
            EXPECT_EQ(p.at("key"), c.key);
            EXPECT_EQ(p.at("label"), c.label);
            EXPECT_EQ(p.at("unit"), c.unit);
            EXPECT_EQ(p.at("description"), c.description);
            EXPECT_EQ(p.at("min").get<double>(), c.min);
            EXPECT_EQ(p.at("max").get<double>(), c.max);
            EXPECT_EQ(p.at("step").get<double>(), c.step);
            EXPECT_EQ(p.at("defaultValue").get<double>(), c.default_value);
            EXPECT_EQ(p.at("scalesWithPicture").get<bool>(), c.scales_with_picture);
            EXPECT_EQ(p.at("logCurve").get<bool>(), c.log_curve);
        }
    }
}

}  // namespace

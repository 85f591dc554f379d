/*
 * Checks the choice of the API base, first through compute_api_base with literal inputs, then
 * through the process-wide api_base. The kept base cannot be reset, so whichever test calls
 * api_base first fixes it for the rest of the process; the ApiBase tests therefore compare with an
 * observed value, not a literal one.
 */
#include "core/upstream.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(ComputeApiBase, Table) {
    struct Case {
        const char* run;
        const char* api;
        const char* built_in;
        std::string want;
    };
    // In the first row the run value trims to nothing, so the second value is used and loses both
    // slashes.
    const Case cases[] = {
        {"  \t ", "http://h.example:9000//", "", "http://h.example:9000"},
        {" https://run.example/ ", "http://other", "", "https://run.example"},
        {nullptr, nullptr, "", "http://127.0.0.1:8002"},
        {nullptr, nullptr, "  https://cloud.example/  ", "https://cloud.example"},
        {"", "", "   ", "http://127.0.0.1:8002"},
        {"\xff\xfe", "http://valid", "", "http://valid"},  // not valid Unicode: skipped
        {"\xE2\x80\x83http://em-space\xE2\x80\x83", nullptr, "", "http://em-space"},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_api_base(c.run, c.api, c.built_in), c.want);
}

TEST(ApiBase, DecidedOnceForTheProcess) {
    ::setenv("KESTROVA_RUN_API_URL", "http://first.example/", 1);
    const std::string first = api_base();
    ::setenv("KESTROVA_RUN_API_URL", "http://second.example", 1);
    ::setenv("KESTROVA_API_URL", "http://third.example", 1);
    EXPECT_EQ(api_base(), first);
    EXPECT_EQ(api_url("/api/v1/tasks"), first + "/api/v1/tasks");
    // Equal addresses show that one object is returned each time.
    EXPECT_EQ(&api_base(), &api_base());
}

TEST(ApiBase, ConcurrentFirstUseSeesOneValue) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes only its own element.
    std::vector<const std::string*> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &api_base(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace kestrova::core

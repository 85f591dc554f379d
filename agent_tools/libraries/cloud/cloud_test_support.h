#pragma once

// The fixture of the cloud tools' tests: one fake cloud service per test program (the API base
// is fixed once per process), a temporary HOME with credentials, and a zone two hours east of
// UTC. Each test starts from an empty cloud state and a fresh request log.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/framework/error.h"
#include "testing/cloud_home.h"
#include "testing/fake_cloud.h"

namespace kestrova::testing {

FakeCloud& fake_cloud();
CloudHome& cloud_home();

// The workspace the tests act in; its registry entry and cloud project are set by each test.
inline constexpr const char* kWorkspace = "/w/proj";

class CloudToolTest : public ::testing::Test {
  protected:
    void SetUp() override;

    FakeCloud& cloud() { return fake_cloud(); }
    CloudHome& home() { return cloud_home(); }
    // The requests sent since the test began.
    std::vector<RecordedRequest> sent() const { return fake_cloud().requests_since_mark(); }
    // A registered project "p1" for the workspace with the memory agent "mem-1" named "Mem".
    void register_project();
    tools::ExecutionContext context() const { return tools::ExecutionContext(kWorkspace); }
};

// The channel tools' fixture: a registered project, the agent "a1" in the context, and the
// requests that went to the channel routes.
class ChannelToolTest : public CloudToolTest {
  protected:
    void SetUp() override {
        CloudToolTest::SetUp();
        register_project();
        ctx.agent_id = "a1";
    }
    std::vector<RecordedRequest> channel_requests() {
        std::vector<RecordedRequest> out;
        for (auto& r : sent()) {
            if (r.path.starts_with("/api/v1/channels")) out.push_back(r);
        }
        return out;
    }
    tools::ExecutionContext ctx{kWorkspace};
};

// The failure's text, for a result expected to fail with that kind.
template <class T>
std::string failure(const tools::ToolResult<T>& r, tools::ToolError::Kind kind) {
    EXPECT_FALSE(r.has_value());
    if (r) return "(succeeded)";
    EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
    return r.error().message();
}

}  // namespace kestrova::testing

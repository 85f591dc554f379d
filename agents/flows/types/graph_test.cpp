/*
 * Checks the wiring order, root selection, child queries and handle parsing on small hand-drawn
 * flows. Flow builds a FlowDefinition through chained calls, and ids turns the resulting node
 * pointers into id lists that can be compared with the expected ones. The flows have to stay alive
 * until ids has run, because the queries return pointers into them.
 */
#include "agents/flows/types/graph.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A small drawing kit for flows.
struct Flow {
    kestrova::agents::FlowDefinition def;

    // Each builder call returns the same object, so calls chain on a temporary; the finished flow
    // is copied out before that temporary ends.
    Flow& node(const std::string& id,
               kestrova::agents::FlowNodeType type = kestrova::agents::FlowNodeType::Agent) {
        kestrova::agents::FlowNode n;
        n.id = id;
        n.type = type;
        n.data.name = id;
        def.nodes.push_back(std::move(n));
        return *this;
    }
    // Applies to the node added last, so a node call has to come first; back on an empty vector is
    // undefined.
    Flow& parent_pipeline(const std::string& p) {
        def.nodes.back().data.parent_pipeline = p;
        return *this;
    }
    Flow& parent_id(const std::string& p) {
        def.nodes.back().parent_id = p;
        return *this;
    }
    // Neither end needs a node, which lets cases draw edges to absent ids. Leaving out the handle
    // makes a plain edge, whereas an empty string still sets one.
    Flow& edge(const std::string& from, const std::string& to,
               std::optional<std::string> handle = std::nullopt) {
        kestrova::agents::FlowEdge e;
        e.id = from + "->" + to;
        e.source = from;
        e.target = to;
        e.source_handle = std::move(handle);
        def.edges.push_back(std::move(e));
        return *this;
    }
};

std::vector<std::string> ids(const std::vector<const kestrova::agents::FlowNode*>& nodes) {
    std::vector<std::string> out;
    for (const auto* n : nodes) out.push_back(n->id);
    return out;
}

using Ids = std::vector<std::string>;

// Orders all nodes of the flow, in document order, with all its edges.
Ids wiring(const Flow& f) {
    std::vector<const kestrova::agents::FlowNode*> nodes;
    for (const auto& n : f.def.nodes) nodes.push_back(&n);
    return ids(kestrova::agents::order_by_wiring(nodes, f.def.edges));
}

TEST(WiringOrder, Table) {
    struct Case {
        const char* label;
        Flow flow;
        Ids expected;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", Flow{}, {}});
    cases.push_back({"single node, edges ignored", Flow{}.node("A").edge("A", "A"), {"A"}});
    cases.push_back({"edge orders", Flow{}.node("B").node("A").edge("A", "B"), {"A", "B"}});
    cases.push_back(
        {"handled edge ignored", Flow{}.node("B").node("A").edge("A", "B", "out"), {"B", "A"}});
    // The optional holds a value even when its text is empty, and the ordering asks only whether
    // it is set.
    cases.push_back({"empty handle is still a handle",
                     Flow{}.node("B").node("A").edge("A", "B", ""),
                     {"B", "A"}});
    // A and B each keep one incoming link, so only C is ever ready; the other two follow in list
    // order.
    cases.push_back({"cycle goes last",
                     Flow{}.node("A").node("B").node("C").edge("A", "B").edge("B", "A"),
                     {"C", "A", "B"}});
    // D starts with two incoming links. Placing A frees C at position 1 and B at position 2, so C
    // goes first, and D waits until both are placed.
    cases.push_back({"earliest ready node wins",
                     Flow{}
                         .node("D")
                         .node("C")
                         .node("B")
                         .node("A")
                         .edge("A", "B")
                         .edge("A", "C")
                         .edge("B", "D")
                         .edge("C", "D"),
                     {"A", "C", "B", "D"}});
    cases.push_back({"repeated edge counts once",
                     Flow{}.node("B").node("A").edge("A", "B").edge("A", "B"),
                     {"A", "B"}});
    // T and X are not listed and B to B joins a position to itself, so no link is recorded and the
    // list comes back unchanged.
    cases.push_back({"outside ends and self loops change nothing",
                     Flow{}.node("B").node("A").edge("T", "A").edge("B", "X").edge("B", "B"),
                     {"B", "A"}});
    // Placing C lowers A from two incoming links to one, but B still holds it. Z waits on B, so Z,
    // A and B are appended in list order.
    cases.push_back({"nodes behind a cycle stay in list order",
                     Flow{}
                         .node("Z")
                         .node("A")
                         .node("B")
                         .node("C")
                         .edge("A", "B")
                         .edge("B", "A")
                         .edge("B", "Z")
                         .edge("C", "A"),
                     {"C", "Z", "A", "B"}});
    cases.push_back(
        {"no edges keeps document order", Flow{}.node("C").node("A").node("B"), {"C", "A", "B"}});
    for (const auto& c : cases) EXPECT_EQ(wiring(c.flow), c.expected) << c.label;
}

TEST(WiringOrder, RepeatedIdTakesLinksAtFirstOccurrence) {
    Flow f = Flow{}.node("B").node("A").node("B").edge("A", "B");
    std::vector<const kestrova::agents::FlowNode*> nodes;
    for (const auto& n : f.def.nodes) nodes.push_back(&n);
    auto out = kestrova::agents::order_by_wiring(nodes, f.def.edges);
    ASSERT_EQ(out.size(), 3u);
    // The first B waits for A; the second B has no links and is ready at once.
    EXPECT_EQ(out[0], &f.def.nodes[1]);
    // Placing A puts position 0 into the heap beside position 2, and the smaller one comes out
    // first.
    EXPECT_EQ(out[1], &f.def.nodes[0]);
    EXPECT_EQ(out[2], &f.def.nodes[2]);
}

TEST(RootNodes, TriggerWiredToAChain) {
    Flow f = Flow{}
                 .node("B")
                 .node("A")
                 .node("T", kestrova::agents::FlowNodeType::MessageTrigger)
                 .edge("T", "A")
                 .edge("A", "B");
    EXPECT_TRUE(f.def.trigger_is_wired());
    EXPECT_EQ(ids(f.def.root_nodes()), (Ids{"T", "A", "B"}));
}

// The edge enters the trigger instead of leaving it, so it neither counts as wiring nor makes A
// reachable.
TEST(RootNodes, UnwiredTrigger) {
    Flow f = Flow{}
                 .node("T", kestrova::agents::FlowNodeType::LoopMessageTrigger)
                 .node("A")
                 .node("B")
                 .edge("A", "T");
    EXPECT_FALSE(f.def.trigger_is_wired());
    // Only what a trigger reaches is a root; the trigger reaches nothing but itself.
    EXPECT_EQ(ids(f.def.root_nodes()), (Ids{"T"}));
}

// C stays because its parent G is a container. D falls out because A is an agent, E because no
// node is called nobody, and F because it has a parent pipeline. Of the four left, B waits for A.
TEST(RootNodes, WithoutTriggersEveryTopLevelNodeIsARoot) {
    Flow f = Flow{}
                 .node("B")
                 .node("A")
                 .node("G", kestrova::agents::FlowNodeType::Group)
                 .node("C")
                 .parent_id("G")
                 .node("D")
                 .parent_id("A")
                 .node("E")
                 .parent_id("nobody")
                 .node("F")
                 .parent_pipeline("P")
                 .edge("A", "B");
    EXPECT_FALSE(f.def.trigger_is_wired());
    EXPECT_EQ(ids(f.def.root_nodes()), (Ids{"A", "B", "G", "C"}));
}

// Q is reached only through a handled edge, yet that edge gives no order, so Q is ready from the
// start. After T, P at position 3 comes before Q at 4, while X and Y hold each other back. U is
// unreached and dropped.
TEST(RootNodes, ReachesThroughHandledEdgesAndOrdersCyclesLast) {
    Flow f = Flow{}
                 .node("T", kestrova::agents::FlowNodeType::MessageTrigger)
                 .node("X")
                 .node("Y")
                 .node("P", kestrova::agents::FlowNodeType::ParallelPipeline)
                 .node("Q")
                 .node("U")
                 .edge("T", "X")
                 .edge("X", "Y")
                 .edge("Y", "X")
                 .edge("T", "P")
                 .edge("P", "Q", "child-0");
    EXPECT_EQ(ids(f.def.root_nodes()), (Ids{"T", "P", "Q", "X", "Y"}));
}

TEST(RootNodes, ParallelGroupAndFeedbackLoop) {
    // trigger -> loop L (writer W, critic C in a feedback cycle) -> parallel P (A, B as children)
    Flow f = Flow{}
                 .node("T", kestrova::agents::FlowNodeType::MessageTrigger)
                 .node("P", kestrova::agents::FlowNodeType::ParallelPipeline)
                 .node("L", kestrova::agents::FlowNodeType::FeedbackLoop)
                 .node("W")
                 .parent_pipeline("L")
                 .node("C")
                 .parent_pipeline("L")
                 .node("A")
                 .parent_pipeline("P")
                 .node("B")
                 .parent_pipeline("P")
                 .edge("T", "L")
                 .edge("L", "P")
                 .edge("L", "W")
                 .edge("W", "C")
                 .edge("C", "W")
                 .edge("P", "B", "child-1")
                 .edge("P", "A", "child-0");
    // The four agents drop out because each names a parent pipeline, even though the trigger
    // reaches them.
    EXPECT_EQ(ids(f.def.root_nodes()), (Ids{"T", "L", "P"}));
    // The first plain edge from L goes to P, which is no agent, so W becomes the head; C leads
    // back to W and the chain ends.
    EXPECT_EQ(ids(f.def.chain_children("L")), (Ids{"W", "C"}));
    EXPECT_EQ(ids(f.def.children_via_edges("P")), (Ids{"A", "B"}));
    // P's plain edges lead to no agent: its chain is its parent-pipeline members.
    EXPECT_EQ(ids(f.def.chain_children("P")), (Ids{"A", "B"}));
}

TEST(ChainChildren, Table) {
    struct Case {
        const char* label;
        Flow flow;
        std::string id;
        Ids expected;
    };
    std::vector<Case> cases;
    cases.push_back({"loop with a back edge",
                     Flow{}
                         .node("L", kestrova::agents::FlowNodeType::FeedbackLoop)
                         .node("A")
                         .node("B")
                         .edge("L", "A")
                         .edge("A", "B")
                         .edge("B", "A"),
                     "L",
                     {"A", "B"}});
    // O is no agent and Z has no node, so the third edge supplies the head.
    cases.push_back({"skips non-agents to find the head",
                     Flow{}
                         .node("L", kestrova::agents::FlowNodeType::FeedbackLoop)
                         .node("O", kestrova::agents::FlowNodeType::TextOutput)
                         .node("A")
                         .edge("L", "O")
                         .edge("L", "Z")
                         .edge("L", "A"),
                     "L",
                     {"A"}});
    cases.push_back({"handled edges are never followed",
                     Flow{}
                         .node("L", kestrova::agents::FlowNodeType::FeedbackLoop)
                         .node("A")
                         .node("B")
                         .edge("L", "A", "child-0")
                         .edge("L", "B")
                         .edge("B", "A", "x"),
                     "L",
                     {"B"}});
    // From A, the edge to O finds no node and the one to C wins, so the edge to B is not looked
    // at.
    cases.push_back({"first agent edge wins at each link",
                     Flow{}
                         .node("P")
                         .node("A")
                         .node("B")
                         .node("C")
                         .edge("P", "A")
                         .edge("A", "O")
                         .edge("A", "C")
                         .edge("A", "B"),
                     "P",
                     {"A", "C"}});
    // The only edge has a handle, so no head is found and the two nodes naming P as parent
    // pipeline are returned in document order; X names none.
    cases.push_back({"parent pipeline fallback",
                     Flow{}
                         .node("P", kestrova::agents::FlowNodeType::LinearPipeline)
                         .node("A")
                         .parent_pipeline("P")
                         .node("X")
                         .node("B")
                         .parent_pipeline("P")
                         .edge("P", "X", "h"),
                     "P",
                     {"A", "B"}});
    cases.push_back({"nothing at all",
                     Flow{}.node("P", kestrova::agents::FlowNodeType::LinearPipeline),
                     "P",
                     {}});
    // Plain edges are keyed by their source text, so an id that appears only on an edge still has
    // a chain.
    cases.push_back({"id without a node", Flow{}.node("A").edge("ghost", "A"), "ghost", {"A"}});
    cases.push_back({"unknown id", Flow{}.node("A").edge("B", "A"), "nobody", {}});
    for (const auto& c : cases) {
        EXPECT_EQ(ids(c.flow.def.chain_children(c.id)), c.expected) << c.label;
    }
}

// Sorted by number, the usable edges are 1 A, 2 B, 3 D, 4 X, 7 E and 10 C; X has no node and is
// skipped. F never appears: its handles from P are malformed, too large or absent, and its one
// valid number belongs to Q.
TEST(ChildrenViaEdges, NumberedHandles) {
    Flow f = Flow{}
                 .node("P", kestrova::agents::FlowNodeType::ParallelPipeline)
                 .node("A")
                 .node("B")
                 .node("C")
                 .node("D")
                 .node("E")
                 .node("F")
                 .edge("P", "B", "child-2")
                 .edge("P", "C", "child-10")
                 .edge("P", "A", "child-1")
                 .edge("P", "D", "child-+3")
                 .edge("P", "E", "child-007")
                 .edge("P", "X", "child-4")
                 .edge("P", "F", "child-")
                 .edge("P", "F", "child-x")
                 .edge("P", "F", "child--3")
                 .edge("P", "F", "out")
                 .edge("P", "F")
                 .edge("Q", "F", "child-0")
                 .edge("P", "F", "child-18446744073709551616");
    EXPECT_EQ(ids(f.def.children_via_edges("P")), (Ids{"A", "B", "D", "E", "C"}));
}

// All three handles read as 0, since a leading plus is dropped, so only drawing order decides. B
// is wired twice and listed twice.
TEST(ChildrenViaEdges, EqualNumbersKeepDocumentOrderAndRepeats) {
    Flow f = Flow{}
                 .node("A")
                 .node("B")
                 .edge("P", "B", "child-0")
                 .edge("P", "A", "child-0")
                 .edge("P", "B", "child-+0");
    EXPECT_EQ(ids(f.def.children_via_edges("P")), (Ids{"B", "A", "B"}));
    EXPECT_TRUE(f.def.children_via_edges("nobody").empty());
}

// The largest 64-bit value is accepted and the next one up is refused. A lone plus leaves no
// digits, the prefix is case-sensitive, and a trailing space counts as a non-digit.
TEST(ChildHandle, Numbers) {
    EXPECT_EQ(kestrova::agents::child_handle_number("child-0"), 0u);
    EXPECT_EQ(kestrova::agents::child_handle_number("child-18446744073709551615"),
              18446744073709551615ull);
    EXPECT_FALSE(kestrova::agents::child_handle_number("child-18446744073709551616"));
    EXPECT_FALSE(kestrova::agents::child_handle_number("child-+"));
    EXPECT_FALSE(kestrova::agents::child_handle_number("Child-1"));
    EXPECT_FALSE(kestrova::agents::child_handle_number("child-1 "));
}

}  // namespace

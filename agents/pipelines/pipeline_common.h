// One step of a pipeline's step list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/pipelines/node.h"

namespace kestrova::agents {

// One step: the context keys it reads (empty: the previous step's output), the key its output
// is stored under (besides the node's id), and the node.
struct NodeEntry {
    std::vector<std::string> reads;
    std::string writes;
    std::shared_ptr<PipelineNode> node;
};

}  // namespace kestrova::agents

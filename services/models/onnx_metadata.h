#pragma once
// Reads what a model loader looks at in an ONNX file without loading the model: the
// string metadata (ModelProto.metadata_props) and the names of the graph's inputs and
// outputs. ONNX files are protobuf; this walks the wire format and skips everything
// else, weights included, without copying it. The file is mapped, not read, so a
// gigabyte model costs a few page faults.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vesko {

struct OnnxModelInfo {
    std::map<std::string, std::string> metadata;
    // Graph inputs that are not initializers: what the runtime asks the caller to feed.
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    // The declared tensor shape of each input and output, in the order above: one entry
    // per dimension, -1 for a dimension without a fixed size; empty when the graph
    // declares no shape.
    std::vector<std::vector<int64_t>> inputDims;
    std::vector<std::vector<int64_t>> outputDims;
};

// Errors: "open <path>: <reason>", "<path> is empty", "<path> is not an ONNX model: <reason>".
Result<OnnxModelInfo> readOnnxModelInfo(const std::string& path);

// The same on bytes in memory. Errors: "not an ONNX model: <reason>".
Result<OnnxModelInfo> parseOnnxModelInfo(std::string_view bytes);

}  // namespace vesko

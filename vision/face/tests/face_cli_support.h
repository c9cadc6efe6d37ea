// Running quorvel-vision's face subcommands in the end-to-end tests, and reading their masks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/image_types.h"
#include "support/json_line.h"
#include "support/vision_run.h"

namespace quorvel::vision::testing {

// Runs the program with the arguments; checks that exactly one line came out and nothing on
// standard error.
using VisionRun = quorvel::testing::JsonLineRun;
using quorvel::testing::runVision;

// A model folder for QUORVEL_MODEL_DIR whose face shape and person segmentation models are text,
// not models, so both load and fail.
void writeUnreadableModels(const std::filesystem::path& dir);

// A PNG mask written by face-masks, as grey bytes (decoded B = G = R).
GrayMask readMask(const std::filesystem::path& png);

// A still made with the ffmpeg CLI: `args` are ffmpeg's (inputs and filters) before the output.
std::filesystem::path makeStill(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<std::string>& args);

// Mean mask value (0…255) over a rectangle clamped to the mask.
double meanIn(const GrayMask& m, int x0, int y0, int x1, int y1);

}  // namespace quorvel::vision::testing

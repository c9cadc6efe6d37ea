// The program as the automation host runs it: arguments in, one line and a status out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_line.h"
#include "support/vision_run.h"

namespace {

using quorvel::testing::oneJsonLine;
using quorvel::testing::ProcessResult;
using quorvel::testing::runVisionProcess;

TEST(VisionCli, NoArgumentsPrintsUsage) {
  auto r = runVisionProcess({});
  EXPECT_EQ(r.exit_status, 1);
  // Compared as raw text, so the key order and spacing are pinned along with the wording.
  EXPECT_EQ(oneJsonLine(r).line,
            "{\"error\":\"Usage: quorvel-vision <health|roto-matte|track-object|track-planar|stabilize|"
            "face-masks|face-landmarks> [--flags]\",\"ok\":false}");
}

TEST(VisionCli, UnknownSubcommandsAreNamed) {
  // Names must match exactly: a capital letter or a trailing space is enough to be refused, and a
  // leading dash gets no special treatment.
  for (std::string name : {"Health", "health ", "", "--health"}) {
    auto r = runVisionProcess({name});
    EXPECT_EQ(r.exit_status, 1) << name;
    auto j = nlohmann::json::parse(oneJsonLine(r).line);
    EXPECT_EQ(j["error"], "Unknown subcommand: " + name);
    EXPECT_EQ(j["ok"], false);
  }
}

TEST(VisionCli, HealthPrintsItsRecordInSortedOrder) {
  // Unknown flags and stray words after health are ignored, so both runs must give the same
  // record.
  for (auto args : {std::vector<std::string>{"health"}, std::vector<std::string>{"health", "--x", "1", "stray"}}) {
    auto r = runVisionProcess(args);
    EXPECT_EQ(r.exit_status, 0);
    std::string line = oneJsonLine(r).line;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["engine"], "quorvel-vision");
    EXPECT_EQ(j["version"], "1.0.0");
    // JSON arrays compare in order, so reordering the capabilities fails here too.
    EXPECT_EQ(j["capabilities"], nlohmann::json({"roto_matte", "track_object", "track_planar", "stabilize",
                                                 "face_masks", "face_landmarks"}));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Equality on the whole list means that an added key fails as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "capabilities", "engine", "macos_version", "ok", "version"}));
    // nlohmann sorts keys itself; the raw line must already be in that order.
    EXPECT_LT(line.find("\"arch\""), line.find("\"capabilities\""));
    // A key absent from the line makes find return npos, the largest value, so a missing left-hand
    // key fails the comparison.
    EXPECT_LT(line.find("\"macos_version\""), line.find("\"ok\""));
    // Only a dot is required, which keeps the test independent of the system version it runs on.
    EXPECT_TRUE(j["macos_version"].get<std::string>().find('.') != std::string::npos);
  }
}

}  // namespace

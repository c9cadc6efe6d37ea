// The reference table against the code it describes: every flag a driver reads is in its table
// and every flag in the table is read; every key a result record writes is listed, and nothing
// else is.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "face/face_landmarks.h"
#include "face/face_masks.h"
#include "frame/health.h"
#include "reference/vision_reference.h"
#include "roto/roto_matte.h"
#include "stabilize/stabilize.h"
#include "support/temp_dir.h"
#include "tracking/track_object.h"
#include "tracking/track_planar.h"

namespace quorvel::vision {
namespace {

using testing::TempDir;

const reference::CommandReference& commandNamed(const std::string& name) {
  const reference::CommandReference* command = reference::findCommand(visionReference(), name);
  if (command == nullptr) throw std::runtime_error("no reference for " + name);
  return *command;
}

std::set<std::string> tableFlags(const std::string& subcommand) {
  std::set<std::string> names;
  for (const reference::FlagReference& flag : commandNamed(subcommand).flags) names.insert(flag.name);
  return names;
}

TEST(VisionReference, EveryDriverReadsExactlyTheFlagsOfItsTable) {
  TempDir dir;
  const std::string missing = (dir / "no-such-input.mp4").string();
  struct Case {
    std::string subcommand;
    void (*driver)(const Flags&);
    Flags required;  // enough for the driver to get past its checks to the input
  };
  const std::vector<Case> cases = {
      {"health", runHealth, {}},
      {"roto-matte", runRotoMatte, {{"input", missing}, {"output", (dir / "matte.mov").string()}}},
      {"track-object", runTrackObject, {{"input", missing}, {"box", "10,10,40,40"}}},
      {"track-planar", runTrackPlanar, {{"input", missing}, {"corners", "0,0,40,0,0,40,40,40"}}},
      {"stabilize", runStabilize, {{"input", missing}}},
      {"face-masks", runFaceMasks, {{"input", missing}, {"output", (dir / "mask.png").string()}}},
      {"face-landmarks", runFaceLandmarks, {{"input", missing}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    const Flags flags = c.required;
    ::testing::internal::CaptureStdout();
    try {
      c.driver(flags);
    } catch (...) {
      // The missing input ends every driver but health, after its flags are read.
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(flags.namesRead(), tableFlags(c.subcommand));
  }
}

// The keys a record type writes, nested keys as "parent.child" and keys of list elements as
// "list[].child".
template <class T>
struct WithoutOptional {
  using type = T;
};
template <class T>
struct WithoutOptional<std::optional<T>> {
  using type = T;
};

template <class T>
struct ElementOf {
  using type = T;
};
template <class T, class A>
struct ElementOf<std::vector<T, A>> {
  using type = T;
};

template <class T>
constexpr bool isList = false;
template <class T, class A>
constexpr bool isList<std::vector<T, A>> = true;

template <class R>
void collectKeys(const std::string& prefix, std::vector<std::string>& keys) {
  const R record{};
  R::forEachJsonField(record, [&](const char* name, const auto& field) {
    using Plain = typename WithoutOptional<std::decay_t<decltype(field)>>::type;
    using Element = typename ElementOf<Plain>::type;
    const std::string key = prefix + name;
    keys.push_back(key);
    if constexpr (JsonRecord<Element>) collectKeys<Element>(key + (isList<Plain> ? "[]." : "."), keys);
  });
}

template <class R>
std::set<std::string> recordKeys() {
  std::vector<std::string> keys;
  collectKeys<R>("", keys);
  return {keys.begin(), keys.end()};
}

// The table's fields; a field of type "point" stands for its x and y.
std::set<std::string> tableFields(const std::string& subcommand) {
  std::set<std::string> names;
  for (const reference::FieldReference& field : commandNamed(subcommand).fields) {
    names.insert(field.name);
    if (field.type == "point") {
      names.insert(field.name + ".x");
      names.insert(field.name + ".y");
    }
  }
  return names;
}

TEST(VisionReference, EveryResultKeyIsListedAndNothingElse) {
  EXPECT_EQ(recordKeys<HealthResult>(), tableFields("health"));
  EXPECT_EQ(recordKeys<RotoMatteResult>(), tableFields("roto-matte"));
  EXPECT_EQ(recordKeys<TrackObjectResult>(), tableFields("track-object"));
  EXPECT_EQ(recordKeys<TrackPlanarResult>(), tableFields("track-planar"));
  EXPECT_EQ(recordKeys<StabilizeResult>(), tableFields("stabilize"));
  EXPECT_EQ(recordKeys<FaceMaskResult>(), tableFields("face-masks"));
  EXPECT_EQ(recordKeys<FaceLandmarksResult>(), tableFields("face-landmarks"));
}

TEST(VisionReference, EveryFlagHasItsFacts) {
  for (const reference::CommandReference& command : visionReference().commands) {
    for (const reference::FlagReference& flag : command.flags) {
      SCOPED_TRACE(command.name + " --" + flag.name);
      EXPECT_FALSE(flag.kind.empty());
      EXPECT_FALSE(flag.defaultValue.empty());
      EXPECT_FALSE(flag.range.empty());
      // Every optional flag says what a value that does not read becomes; a required one is an
      // error with its own message when it is left out.
      if (flag.defaultValue != "required") {
        EXPECT_FALSE(flag.fallback.empty());
      }
    }
    for (const reference::FieldReference& field : command.fields) {
      SCOPED_TRACE(command.name + " " + field.name);
      EXPECT_FALSE(field.type.empty());
      EXPECT_FALSE(field.meaning.empty());
    }
  }
}

}  // namespace
}  // namespace quorvel::vision

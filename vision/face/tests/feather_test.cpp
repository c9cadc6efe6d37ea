// Feather parsing and the automatic radius by target and face size.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "face/face_masks.h"
#include "face/feather.h"

namespace quorvel::vision {
namespace {

// The automatic feather of a target of the face-masks table.
const AutoFeather& autoFeatherOf(const char* target) {
  const FaceMaskTarget* found = findFaceMaskTarget(target);
  // A misspelt target throws and fails the test with the name in the message, where following the
  // null pointer would crash the whole run.
  if (found == nullptr) throw std::invalid_argument(std::string("no target ") + target);
  return found->feather;
}

TEST(ParseFeatherMode, Cases) {
  struct Case {
    std::optional<std::string> text;
    bool isAuto;
    double radius;
  };
  // Absent, blank, named-empty, negative, non-numeric and unit-carrying texts all mean automatic.
  // A fixed radius needs the whole trimmed text to be a number of zero or more, so "1e1" gives 10
  // but "4px" does not give 4.
  const Case cases[] = {
      {std::nullopt, true, 0},  {"", true, 0},     {" \n", true, 0},       {"AUTO", true, 0},
      {" undefined ", true, 0}, {"Null", true, 0}, {"-3", true, 0},        {"abc", true, 0},
      {"4px", true, 0},         {"0", false, 0},   {" 4.5\n", false, 4.5}, {"1e1", false, 10},
  };
  for (const Case& c : cases) {
    FeatherMode m = parseFeatherMode(c.text);
    EXPECT_EQ(m.isAuto, c.isAuto) << c.text.value_or("(absent)");
    // The radius of an automatic row is only a filler 0, so it is not compared.
    if (!c.isAuto) {
      EXPECT_DOUBLE_EQ(m.radius, c.radius);
    }
  }
  // "nan" does parse as a number and so counts as fixed; featherRadius is what turns it into 0.
  FeatherMode nan = parseFeatherMode("nan");
  EXPECT_FALSE(nan.isAuto);
  EXPECT_EQ(featherRadius(nan, autoFeatherOf("eyes"), 400), 0);
}

TEST(FeatherRadius, AutomaticByTargetAndFaceSize) {
  struct Case {
    const char* target;
    double face, radius;
  };
  // Growth with face size is held at both ends. Eyes get 1.6 at 400, but 8 at 3000 where plain
  // proportion would give 12, and 1.5 at 100 where it would give 0.4.
  const Case cases[] = {
      {"eyes", 400, 1.6}, {"eyebrows", 400, 1.6}, {"nose", 3000, 8},    {"eyes", 3000, 8},  {"lips", 400, 1.2},
      {"teeth", 3000, 5}, {"lips", 3000, 5},      {"skin", 400, 1.5},   {"skin", 3000, 6},  {"face", 400, 1},
      {"face", 3000, 4},  {"hair", 3000, 0},      {"subject", 3000, 0}, {"eyes", 100, 1.5},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(featherRadius({}, autoFeatherOf(c.target), c.face), c.radius, 1e-12) << c.target << " " << c.face;
  // A fixed radius wins over the table in both directions: hair is feathered although its
  // automatic radius is 0, and an explicit 0 switches the eyes' feather off.
  EXPECT_EQ(featherRadius({false, 4.5}, autoFeatherOf("hair"), 400), 4.5);
  EXPECT_EQ(featherRadius({false, 0}, autoFeatherOf("eyes"), 400), 0);
}

}  // namespace
}  // namespace quorvel::vision

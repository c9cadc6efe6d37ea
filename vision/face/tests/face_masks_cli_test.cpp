// face-masks end to end: every target on real portraits, the flags, the failures and the file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "face/face_landmarks.h"
#include "face/tests/face_cli_support.h"
#include "frame/analysis.h"
#include "frame/still_image.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace quorvel::vision::testing {
namespace {

using nlohmann::json;
using quorvel::testing::TempDir;

struct MaskRun {
  VisionRun run;
  GrayMask mask;
};

// Runs the command into a fresh file in dir and reads the mask back. The counter is static and
// goes up on every call, so several masks made in one folder never overwrite each other. The extra
// flags are appended after --target.
MaskRun runMask(const TempDir& dir, const std::filesystem::path& input, const std::string& target,
                std::vector<std::string> extra = {}) {
  static int counter = 0;
  const auto out = dir / ("mask-" + std::to_string(++counter) + ".png");
  std::vector<std::string> args = {"face-masks", "--input",  input.string(), "--output",
                                   out.string(), "--target", target};
  args.insert(args.end(), extra.begin(), extra.end());
  MaskRun m;
  m.run = runVision(args);
  // After a failed run the mask stays default-constructed, and the caller decides whether that
  // failure was expected.
  if (m.run.status == 0) m.mask = readMask(out);
  return m;
}

// Counts the pixels that are neither fully off nor fully on, which is the measure of how wide the
// soft edge is. Each comparison adds 0 or 1.
int softPixels(const GrayMask& m) {
  int n = 0;
  for (uint8_t v : m.pixels) n += v > 0 && v < 255;
  return n;
}

// Uses EXPECT because ASSERT needs a function that returns void. A failed run is therefore
// recorded, but the caller still gets whatever JSON came back.
json landmarksOf(const std::filesystem::path& photo) {
  VisionRun r = runVision({"face-landmarks", "--input", photo.string()});
  EXPECT_EQ(r.status, 0) << r.line;
  return r.out;
}

class AstronautMasks : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests of this fixture can rely on
  // photo being set.
  void SetUp() override {
    auto found = quorvel::testing::findRealMedia("skimage/astronaut.png");
    if (!found) GTEST_SKIP() << "real media skimage/astronaut.png is not installed (scripts/fetch-test-media)";
    photo = *found;
  }
  std::filesystem::path photo;
  TempDir dir;
};

TEST_F(AstronautMasks, EveryTargetWritesAPlausibleMaskOfTheImageSize) {
  std::map<std::string, double> coverage;
  for (const char* target : {"subject", "skin", "face", "eyes", "lips", "teeth", "eyebrows", "nose", "hair"}) {
    MaskRun m = runMask(dir, photo, target);
    ASSERT_EQ(m.run.status, 0) << target << " " << m.run.line;
    EXPECT_EQ(m.run.out["target"], target);
    EXPECT_EQ(m.run.out["width"], 512);
    EXPECT_EQ(m.run.out["height"], 512);
    // The person mask does not look for faces and so reports 0, even though this picture has one.
    // Every other target reports the one face.
    EXPECT_EQ(m.run.out["face_count"], std::string(target) == "subject" ? 0 : 1);
    EXPECT_EQ(m.mask.width, 512);
    EXPECT_EQ(m.mask.height, 512);
    coverage[target] = m.run.out["mask_coverage_pct"];
    // Works out the coverage again from the file itself, as the sum of the values over width ×
    // height × 255. The tolerance of 0.006 leaves room for a reported figure rounded to two
    // decimals, which can be off by 0.005.
    double sum = 0;
    for (uint8_t v : m.mask.pixels) sum += v;
    EXPECT_NEAR(coverage[target], sum / (512.0 * 512 * 255) * 100, 0.006) << target;
  }
  EXPECT_GT(coverage["eyes"], 0.05);
  // Eyes must take less than a fifth of the face's area. These checks compare targets with each
  // other, so they catch a mask drawn for the wrong region even when its size alone looks
  // reasonable.
  EXPECT_LT(coverage["eyes"] * 5, coverage["face"]);
  EXPECT_LT(coverage["face"], coverage["subject"]);
  // Her neck is under a turtleneck and the fringe covers the forehead: skin is most of the face.
  EXPECT_LT(coverage["skin"], coverage["face"]);
  EXPECT_GT(coverage["skin"], 0.3 * coverage["face"]);
  EXPECT_LE(coverage["teeth"], coverage["lips"]);
  EXPECT_GT(coverage["hair"], 1.0);
  EXPECT_LT(coverage["nose"], coverage["face"]);
  EXPECT_LT(coverage["eyebrows"], coverage["face"]);
}

TEST_F(AstronautMasks, SkinCoversCheeksAndForeheadButNotTheEyes) {
  const json f = landmarksOf(photo)["faces"][0];
  MaskRun skin = runMask(dir, photo, "skin");
  ASSERT_EQ(skin.run.status, 0) << skin.run.line;
  const double lx = f["left_eye"]["x"], ly = f["left_eye"]["y"], rx = f["right_eye"]["x"], ry = f["right_eye"]["y"];
  // The distance between the eyes is the unit for the offsets below, so the sample points follow
  // the size of the face. It is positive because left_eye is the one on the left of the image.
  const double gap = rx - lx;
  const double mly = f["mouth_left"]["y"];
  // Averages a small window around the point, so that neither one odd pixel nor the cut to whole
  // numbers decides the result.
  auto at = [&](double x, double y) { return meanIn(skin.mask, int(x) - 2, int(y) - 2, int(x) + 3, int(y) + 3); };
  EXPECT_LT(at(lx, ly), 60) << "left eye";
  EXPECT_LT(at(rx, ry), 60) << "right eye";
  // Cheek height is halfway between the eye and the corner of the mouth, and the points lie a
  // tenth of the gap outside the eyes. With eyes at x = 200 and 250 the gap is 50 and the cheeks
  // are sampled at 195 and 255.
  const double cheekY = 0.5 * (ly + mly);
  EXPECT_GT(at(lx - 0.1 * gap, cheekY), 180) << "left cheek";
  EXPECT_GT(at(rx + 0.1 * gap, cheekY), 180) << "right cheek";
  // Her fringe reaches low; the forehead shows between and just above the brows.
  EXPECT_GT(at(0.5 * (lx + rx), 0.5 * (ly + ry) - 0.35 * gap), 180) << "forehead";
  EXPECT_LT(at(f["lips_center"]["x"], f["lips_center"]["y"]), 100) << "lips";
}

TEST_F(AstronautMasks, HairLiesAroundTheHeadAndNotOnTheBackground) {
  const json f = landmarksOf(photo)["faces"][0];
  MaskRun hair = runMask(dir, photo, "hair");
  MaskRun subject = runMask(dir, photo, "subject");
  ASSERT_EQ(hair.run.status, 0);
  ASSERT_EQ(subject.run.status, 0);
  const json& b = f["face_box"];
  const double bx = b["x"], by = b["y"], bw = b["width"], bh = b["height"];
  // These sums weigh each pixel by its mask value from 0 to 1, so a soft edge pixel counts only in
  // part.
  double total = 0, nearHead = 0, offPerson = 0, onFace = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const double v = hair.mask.at(x, y) / 255.0;
      total += v;
      // The window reaches 0.8 box widths to either side, one box height above and 0.6 below. For
      // a 100 × 100 box at (200, 100) that is x from 120 to 380 and y from 0 to 260.
      if (x > bx - 0.8 * bw && x < bx + 1.8 * bw && y > by - 1.0 * bh && y < by + 1.6 * bh) nearHead += v;
      // A subject value under 20 of 255 counts as background, so hair on the person's soft outline
      // is not held against the mask.
      if (subject.mask.at(x, y) < 20) offPerson += v;
      // Only the middle half of the box's width, from 35 % of its height down, counts as face.
      // Hair may rightly overlap the top and the sides of the box.
      if (x > bx + 0.25 * bw && x < bx + 0.75 * bw && y > by + 0.35 * bh && y < by + bh) onFace += v;
    }
  }
  // The shares below divide by this total, so it must first be large enough to mean something. An
  // empty mask stops here.
  ASSERT_GT(total, 2000);
  EXPECT_GT(nearHead / total, 0.9);
  EXPECT_LT(offPerson / total, 0.03);
  EXPECT_LT(onFace / total, 0.02);
  // Hair above the face box: the crown of the head.
  EXPECT_GT(meanIn(hair.mask, int(bx + 0.3 * bw), int(by - 0.25 * bh), int(bx + 0.7 * bw), int(by - 0.05 * bh)), 100);
}

TEST_F(AstronautMasks, FeatherValues) {
  MaskRun sharp = runMask(dir, photo, "eyes", {"--feather", "0"});
  MaskRun nanFeather = runMask(dir, photo, "eyes", {"--feather", "nan"});
  MaskRun wide = runMask(dir, photo, "eyes", {"--feather", "4.5"});
  MaskRun negative = runMask(dir, photo, "eyes", {"--feather", "-3"});
  MaskRun automatic = runMask(dir, photo, "eyes");
  // Every status is checked before the pixels are compared, because two failed runs would both
  // hold an empty mask and look equal.
  for (const MaskRun* m : {&sharp, &nanFeather, &wide, &negative, &automatic})
    ASSERT_EQ(m->run.status, 0) << m->run.line;
  // A feather of "nan" gives the same pixels as 0, while a negative one gives the same as leaving
  // the flag out.
  EXPECT_EQ(nanFeather.mask.pixels, sharp.mask.pixels);
  EXPECT_EQ(negative.mask.pixels, automatic.mask.pixels);
  EXPECT_NE(automatic.mask.pixels, sharp.mask.pixels);
  // A wider feather must show up as more soft pixels: 4.5 gives more than twice as many as the
  // automatic width, which in turn gives more than 0.
  EXPECT_GT(softPixels(wide.mask), 2 * softPixels(automatic.mask));
  EXPECT_GT(softPixels(automatic.mask), softPixels(sharp.mask));
}

TEST_F(AstronautMasks, InnerMouthExclusion) {
  // All three masks are made without feather, so that they can be compared pixel by pixel with no
  // blur carrying values across an edge.
  MaskRun cut = runMask(dir, photo, "lips", {"--feather", "0"});
  MaskRun full = runMask(dir, photo, "lips", {"--feather", "0", "--exclude-inner-mouth", "FALSE"});
  MaskRun teeth = runMask(dir, photo, "teeth", {"--feather", "0"});
  ASSERT_EQ(cut.run.status, 0);
  ASSERT_EQ(full.run.status, 0);
  ASSERT_EQ(teeth.run.status, 0);
  EXPECT_GT(full.run.out["mask_coverage_pct"].get<double>(), cut.run.out["mask_coverage_pct"].get<double>());
  // No lip pixel is gained by cutting, and the cut removes what the teeth mask selects.
  double keptTeeth = 0, teethTotal = 0;
  for (size_t i = 0; i < cut.mask.pixels.size(); ++i) {
    EXPECT_LE(cut.mask.pixels[i], full.mask.pixels[i]);
    // Counts the pixels that the teeth mask clearly selects, and how many of them the cut lip mask
    // still holds at more than half strength. Of 100 such pixels, at most 19 may remain.
    if (teeth.mask.pixels[i] > 200) teethTotal += 1, keptTeeth += cut.mask.pixels[i] > 128;
  }
  // The teeth mask may select nothing this strongly, and then there is no share to work out.
  if (teethTotal > 0) {
    EXPECT_LT(keptTeeth / teethTotal, 0.2);
  }
}

TEST_F(AstronautMasks, TargetIsLowercasedButNotTrimmed) {
  MaskRun upper = runMask(dir, photo, "Lips");
  ASSERT_EQ(upper.run.status, 0);
  EXPECT_EQ(upper.run.out["target"], "lips");
  // The space stays part of the name, so no target matches, and the message quotes the value with
  // its space.
  MaskRun spaced = runMask(dir, photo, " lips");
  EXPECT_EQ(spaced.run.status, 1);
  EXPECT_EQ(
      spaced.run.out["error"],
      "Invalid --target \" lips\". Expected one of: subject, skin, face, eyes, lips, teeth, eyebrows, nose, hair.");
}

TEST_F(AstronautMasks, OutputIntoNewFoldersAndNeverOverTheInput) {
  // Neither "a" nor "b" exists yet, so the run has to create both folders before it can write.
  const auto nested = dir / "a" / "b" / "mask.png";
  VisionRun r = runVision({"face-masks", "--input", photo.string(), "--output", nested.string(), "--target", "face"});
  ASSERT_EQ(r.status, 0) << r.line;
  EXPECT_EQ(r.out["output_path"], nested.string());
  EXPECT_EQ(readMask(nested).width, 512);
  int entries = 0;
  // The cast only quiets the warning about an unused loop variable; the entries are counted, not
  // looked at.
  for (const auto& e : std::filesystem::directory_iterator(nested.parent_path())) entries += 1, (void)e;
  EXPECT_EQ(entries, 1);  // no temporary file left beside it

  // Works on a copy, so that the installed test picture is not at stake if the refusal ever stops
  // working.
  const auto copy = dir / "portrait.png";
  std::filesystem::copy_file(photo, copy);
  const auto before = std::filesystem::file_size(copy);
  // The "." in the output path makes its text differ from the input's although both lead to the
  // same file. Comparing the two strings would miss this. No target is given, as the refusal does
  // not depend on one.
  VisionRun over =
      runVision({"face-masks", "--input", copy.string(), "--output", (dir / "." / "portrait.png").string()});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out["error"],
            "Refusing to write the mask over the input image: " + (dir / "." / "portrait.png").string());
  EXPECT_EQ(std::filesystem::file_size(copy), before);
}

TEST(FaceMasksCli, ArgumentErrorsInOrder) {
  TempDir dir;
  const auto notImage = dir / "x.png";
  // The name says PNG but the content is text. The temporary stream closes at the end of the
  // statement, so the text is on disk before any run starts.
  std::ofstream(notImage) << "text";
  const std::string out = (dir / "o.png").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first three cases have more than one thing wrong, and the expected message shows which
  // check comes first: input, output, then target. The last has valid arguments, so only there
  // does the run get as far as the picture.
  const Case cases[] = {
      {{"--output", out, "--target", "bogus"}, "Missing required --input <image_path>"},
      {{"--input", notImage.string(), "--target", "bogus"}, "Missing required --output <mask.png>"},
      {{"--input", notImage.string(), "--output", out, "--target", "Bogus"},
       "Invalid --target \"bogus\". Expected one of: subject, skin, face, eyes, lips, teeth, eyebrows, nose, hair."},
      {{"--input", notImage.string(), "--output", out},
       "Failed to read input image: " + notImage.string() + " (unreadable data: text, not a picture)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"face-masks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    VisionRun r = runVision(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out["error"], c.error);
  }
  // All the cases that name an output share this path, so one check at the end covers them.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A model that cannot be read fails the run only after the image has been read, names the model,
// and leaves the output's folder as it was.
TEST_F(AstronautMasks, UnreadableModelsFailTheRunAndLeaveNothing) {
  TempDir models;
  writeUnreadableModels(models.path());
  quorvel::testing::ProcessOptions env;
  // Points only the child process at the folder of unreadable models; the environment of the test
  // itself does not change.
  env.extra_env = {"QUORVEL_MODEL_DIR=" + models.path().string()};
  const auto outDir = dir / "out";
  std::filesystem::create_directory(outDir);
  const std::string out = (outDir / "m.png").string();
  const auto notImage = dir / "notes.png";
  std::ofstream(notImage) << "not a picture";
  struct Case {
    const char* target;
    std::filesystem::path input;
    // Only the start of the message is fixed. The reason in the brackets after "could not be read"
    // is left open.
    std::string errorStart;
  };
  // The first three cases pair a target with the model its failure names. The last combines a
  // model that cannot be read with an input that is no picture, and the error must be about the
  // picture, which shows that it is read first.
  const Case cases[] = {
      {"eyes", photo,
       "face-masks failed: Model file " + (models / "shape_predictor_68_face_landmarks.dat").string() +
           " could not be read ("},
      {"subject", photo, "face-masks failed: Model file " + (models / "rvm.onnx").string() + " could not be read ("},
      {"hair", photo,
       "face-masks failed: Model file " + (models / "selfie_segmentation.onnx").string() + " could not be read ("},
      {"eyes", notImage,
       "Failed to read input image: " + notImage.string() + " (unreadable data: text, not a picture)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    VisionRun r = runVision({"face-masks", "--input", c.input.string(), "--output", out, "--target", c.target}, env);
    EXPECT_EQ(r.status, 1);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(r.out["error"].get<std::string>().rfind(c.errorStart, 0), 0u) << r.line;
    EXPECT_FALSE(r.out.contains("error_code"));
    // The folder was made before the runs, so being empty rules out a partial mask and a leftover
    // temporary file alike.
    EXPECT_TRUE(std::filesystem::is_empty(outDir));
  }
}

TEST(FaceMasksCli, FaceFreeImage) {
  TempDir dir;
  // An even grey frame of 320 × 240 made by ffmpeg, with neither a face nor a person in it.
  auto grey = makeStill(dir.path(), "grey.png", {"-f", "lavfi", "-i", "color=c=0x808080:size=320x240"});
  const std::string out = (dir / "m.png").string();
  VisionRun eyes = runVision({"face-masks", "--input", grey.string(), "--output", out, "--target", "eyes"});
  EXPECT_EQ(eyes.status, 2);
  // The whole line is compared as text, so the order of the keys counts too. Status 2 and the
  // error_code tell this outcome apart from the plain failures with status 1.
  EXPECT_EQ(eyes.line,
            "{\"error\":\"No face found in the visible image.\",\"error_code\":\"no_face_detected\","
            "\"faces\":0,\"ok\":false}");
  EXPECT_FALSE(std::filesystem::exists(out));
  VisionRun skin = runVision({"face-masks", "--input", grey.string(), "--output", out, "--target", "skin"});
  EXPECT_EQ(skin.status, 2);
  // The person mask needs no face, so the same picture succeeds here with an empty mask.
  VisionRun subject = runVision({"face-masks", "--input", grey.string(), "--output", out, "--target", "subject"});
  ASSERT_EQ(subject.status, 0) << subject.line;
  EXPECT_EQ(subject.out["face_count"], 0);
  EXPECT_EQ(subject.out["mask_coverage_pct"], 0);
  // Writes over the mask of the run before, so the file read below is the inverted one.
  VisionRun inverted =
      runVision({"face-masks", "--input", grey.string(), "--output", out, "--target", "subject", "--invert", "TRUE"});
  ASSERT_EQ(inverted.status, 0);
  EXPECT_EQ(inverted.out["mask_coverage_pct"], 100);
  GrayMask m = readMask(out);
  // All 76,800 pixels must be exactly 255. The percentage alone could hide a few darker ones by
  // rounding.
  EXPECT_EQ(std::count(m.pixels.begin(), m.pixels.end(), 255), 320 * 240);
}

// The filter blurs two crops and lays each back at its own offset, (165, 60) and (100, 310), so
// the rest of the picture and its size stay as they were.
TEST_F(AstronautMasks, HairWithoutAFaceFallsBackToThePerson) {
  // The face blurred past recognition (and the suit's round badge, which the detector can take
  // for a face once the real one is gone): the person is still there, the face is not.
  auto hidden =
      makeStill(dir.path(), "hidden.png",
                {"-i", photo.string(), "-vf",
                 "split=3[a][b][c];[b]crop=120:130:165:60,boxblur=20:3[f];[c]crop=140:140:100:310,boxblur=20:3[p];"
                 "[a][f]overlay=165:60[g];[g][p]overlay=100:310"});
  // The test means nothing if a face is still found, so status 2 from the landmarks command is
  // required first.
  VisionRun lm = runVision({"face-landmarks", "--input", hidden.string()});
  ASSERT_EQ(lm.status, 2) << "the blurred face was still found: " << lm.line;
  MaskRun hair = runMask(dir, hidden, "hair");
  MaskRun subject = runMask(dir, hidden, "subject");
  ASSERT_EQ(hair.run.status, 0) << hair.run.line;
  EXPECT_EQ(hair.run.out["face_count"], 0);
  EXPECT_EQ(hair.mask.pixels, subject.mask.pixels);
  // Rules out that the two masks are equal only because both are empty.
  EXPECT_GT(hair.run.out["mask_coverage_pct"].get<double>(), 20);
}

TEST(FaceMasksCli, SeveralFacesAreAllDrawn) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  TempDir dir;
  // The landmarks command supplies the expected number of faces and their boxes, so no count is
  // written into the test.
  const json lm = runVision({"face-landmarks", "--input", photo.string()}).out;
  MaskRun face = runMask(dir, photo, "face");
  ASSERT_EQ(face.run.status, 0) << face.run.line;
  EXPECT_EQ(face.run.out["face_count"], lm["face_count"]);
  int covered = 0;
  for (const json& f : lm["faces"]) {
    const json& b = f["face_box"];
    const int cx = int(b["x"].get<double>() + 0.5 * b["width"].get<double>());
    const int cy = int(b["y"].get<double>() + 0.5 * b["height"].get<double>());
    // Looks at the centre of each face box, where a drawn face should be more than half white, and
    // adds 1 when it is.
    covered += meanIn(face.mask, cx - 2, cy - 2, cx + 3, cy + 3) > 128;
  }
  // Two centres may miss, for instance 18 of 20 is enough. The limits on coverage below then catch
  // a mask that is nearly empty or floods the picture.
  EXPECT_GE(covered, lm["face_count"].get<int>() - 2);
  const double pct = face.run.out["mask_coverage_pct"];
  EXPECT_GT(pct, 3);
  EXPECT_LT(pct, 25);
}

TEST(FaceMasksCli, MessiSkinAndHair) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "messi5.jpg");
  TempDir dir;
  MaskRun skin = runMask(dir, photo, "skin");
  MaskRun hair = runMask(dir, photo, "hair");
  ASSERT_EQ(skin.run.status, 0) << skin.run.line;
  ASSERT_EQ(hair.run.status, 0) << hair.run.line;
  EXPECT_EQ(skin.mask.width, 548);
  EXPECT_EQ(skin.mask.height, 342);
  // The limits are wide on purpose: of 548 × 342 = 187,416 pixels, 0.3 % is about 562 fully white
  // ones and 15 % about 28,112.
  EXPECT_GT(skin.run.out["mask_coverage_pct"].get<double>(), 0.3);
  EXPECT_LT(skin.run.out["mask_coverage_pct"].get<double>(), 15);
  EXPECT_LT(hair.run.out["mask_coverage_pct"].get<double>(), 10);
}

// The nose mask is the nose, not a stroke down the bridge and a bar under the nostrils: it covers
// the triangle of the tip (shape point 30) and the nostrils' outer ends (31, 35), and a share of
// the face that a nose takes, on three portraits.
TEST(FaceMasksCli, NoseMaskCoversTheTipAndBothWings) {
  struct Portrait {
    const char* media;
    std::vector<std::string> still;  // ffmpeg's arguments for a frame of a movie
  };
  const Portrait portraits[] = {{"skimage/astronaut.png", {}}, {"messi5.jpg", {}}, {"Megamind.avi", {"-ss", "2"}}};
  // One landmarker serves all the portraits. It runs inside the test, because the check below
  // needs the points of the nose regions themselves.
  FaceLandmarker landmarker;
  for (const Portrait& p : portraits) {
    SCOPED_TRACE(p.media);
    QUORVEL_REAL_MEDIA_OR_SKIP(media, p.media);
    TempDir dir;
    std::filesystem::path photo = media;
    if (!p.still.empty()) {
      std::vector<std::string> args = p.still;
      // The seek comes before -i, so ffmpeg applies it to the input and the frame is taken 2
      // seconds into the movie.
      args.insert(args.end(), {"-i", media.string()});
      photo = makeStill(dir.path(), "frame.png", args);
    }
    MaskRun nose = runMask(dir, photo, "nose");
    MaskRun face = runMask(dir, photo, "face");
    ASSERT_EQ(nose.run.status, 0) << nose.run.line;
    ASSERT_EQ(face.run.status, 0) << face.run.line;
    // Both sums come from masks of one size, so their ratio is the nose's share of the face and
    // does not depend on the size of the picture.
    double noseSum = 0, faceSum = 0;
    for (uint8_t v : nose.mask.pixels) noseSum += v;
    for (uint8_t v : face.mask.pixels) faceSum += v;
    EXPECT_GT(noseSum / faceSum, 0.06);
    EXPECT_LT(noseSum / faceSum, 0.14);

    const std::optional<PixelBuffer> image = decodeStillImage(photo.string());
    ASSERT_TRUE(image);
    auto faces = landmarker.detectFaceLandmarks(*image);
    ASSERT_TRUE(faces);
    ASSERT_FALSE(faces.value->empty());
    const int W = nose.mask.width, H = nose.mask.height;
    for (const FaceObservation& f : *faces.value) {
      ASSERT_TRUE(f.landmarks);
      const auto nostrils = regionTopLeftPoints(f.landmarks->nose, f.boundingBox, W, H);
      const auto crest = regionTopLeftPoints(f.landmarks->noseCrest, f.boundingBox, W, H);
      // Index 4 is read below, so at least five points are needed. Entries 0 and 4 are the outer
      // ends of the nostrils, and the last point of the crest is the tip.
      ASSERT_GE(nostrils.size(), 5u);
      ASSERT_FALSE(crest.empty());
      const FaceLandmarkPoint corners[] = {crest.back(), nostrils[0], nostrils[4]};
      int inside = 0, samples = 0;
      // Walks an even grid over the triangle with weights a + b + c = 1 in steps of a tenth. i =
      // 10 is the tip, j = 10 one wing, both at 0 the other wing, and i = j = 5 the middle of one
      // side. That makes 11 + 10 + … + 1 = 66 samples.
      for (int i = 0; i <= 10; ++i) {
        for (int j = 0; i + j <= 10; ++j, ++samples) {
          const double a = i / 10.0, b = j / 10.0, c = 1 - a - b;
          const int x = int(a * corners[0].x + b * corners[1].x + c * corners[2].x);
          const int y = int(a * corners[0].y + b * corners[1].y + c * corners[2].y);
          inside += meanIn(nose.mask, x, y, x + 1, y + 1) >= 128;
        }
      }
      // 95 % of 66 is 62.7, so at least 63 samples must be half white or more, which leaves three
      // for the rounded edges at the corners.
      EXPECT_GE(inside, 0.95 * samples) << "of the triangle of the tip and the wings";
    }
  }
}

}  // namespace
}  // namespace quorvel::vision::testing

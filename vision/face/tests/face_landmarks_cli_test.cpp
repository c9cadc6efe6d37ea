// face-landmarks end to end: the built program on real photographs.
#include <gtest/gtest.h>

#include <fstream>

#include "face/tests/face_cli_support.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace quorvel::vision::testing {
namespace {

using nlohmann::json;
using quorvel::testing::TempDir;

// Opposite corners in image pixels with y growing downwards; the area arithmetic in iou expects x0
// ≤ x1 and y0 ≤ y1.
struct Box {
  double x0, y0, x1, y1;
};

// Overlap area divided by the area of the union, from 0 for disjoint boxes to 1 for equal ones.
// Two 10 × 10 boxes shifted by 5 both ways share 25 of 175, about 0.14.
double iou(const Box& a, const Box& b) {
  // Without the floor at 0, boxes apart in both directions would multiply two negative lengths
  // into a positive overlap.
  const double ix = std::max(0.0, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
  const double iy = std::max(0.0, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
  const double inter = ix * iy;
  return inter / ((a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter);
}

// Ground truth: for each face four corners, each "row column".
std::vector<Box> readGroundTruth(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<Box> boxes;
  std::string label;
  // A label precedes each face's corners and serves only to detect the next entry; the loop ends
  // when no further label can be read.
  while (in >> label) {
    double r[4], c[4];
    for (int i = 0; i < 4; ++i) in >> r[i] >> c[i];
    // The minimum and maximum over the corners give an upright box whatever their order, even if
    // the marked shape is tilted. Columns become x and rows become y.
    boxes.push_back({*std::min_element(c, c + 4), *std::min_element(r, r + 4), *std::max_element(c, c + 4),
                     *std::max_element(r, r + 4)});
  }
  return boxes;
}

// Points on the edge count as inside.
bool inside(const json& p, const json& box) {
  const double x = p["x"], y = p["y"];
  return x >= box["x"].get<double>() && x <= box["x"].get<double>() + box["width"].get<double>() &&
         y >= box["y"].get<double>() && y <= box["y"].get<double>() + box["height"].get<double>();
}

TEST(FaceLandmarksCli, SolvayFacesMatchTheGroundTruth) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  const std::vector<Box> truth = readGroundTruth(photo.parent_path() / "ground_truth_detection.txt");
  ASSERT_EQ(truth.size(), 30u);
  VisionRun r = runVision({"face-landmarks", "--input", photo.string()});
  ASSERT_EQ(r.status, 0) << r.line;
  EXPECT_EQ(r.out["width"], 1280);
  EXPECT_EQ(r.out["height"], 926);
  const json& faces = r.out["faces"];
  EXPECT_EQ(r.out["face_count"], faces.size());
  // Detection needn't be perfect: against 30 marked faces, the count may fall short by three or
  // exceed by two.
  EXPECT_GE(faces.size(), 27u);
  EXPECT_LE(faces.size(), 32u);
  int matched = 0;
  for (const Box& t : truth) {
    for (const json& f : faces) {
      const json& b = f["face_box"];
      Box d{b["x"], b["y"], b["x"].get<double>() + b["width"].get<double>(),
            b["y"].get<double>() + b["height"].get<double>()};
      // 0.4 tolerates boxes framed differently from the ground truth. Equal 10 × 10 boxes shifted
      // sideways by 4 still match (60 / 140 ≈ 0.43), while a shift of 5 doesn't (50 / 150 ≈ 0.33).
      if (iou(t, d) >= 0.4) {
        ++matched;
        // Stopping here counts a marked face once, even when several detections overlap it.
        break;
      }
    }
  }
  EXPECT_GE(matched, 27) << r.line;
  double previousArea = 1e18;  // largest first
  for (const json& f : faces) {
    double area = f["face_box"]["width"].get<double>() * f["face_box"]["height"].get<double>();
    // The small factor leaves room for rounding when two faces have nearly equal areas.
    EXPECT_LE(area, previousArea * 1.0001);
    previousArea = area;
  }
}

TEST(FaceLandmarksCli, AstronautPointsLieOnTheFace) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  VisionRun r = runVision({"face-landmarks", "--input", photo.string()});
  ASSERT_EQ(r.status, 0) << r.line;
  ASSERT_EQ(r.out["face_count"], 1);
  const json& f = r.out["faces"][0];
  const json& box = f["face_box"];
  // The face is in the upper half of the 512 × 512 portrait, measured from the top.
  EXPECT_GT(box["y"].get<double>(), 40);
  EXPECT_LT(box["y"].get<double>() + box["height"].get<double>(), 300);
  for (const char* key : {"left_eye", "right_eye", "nose_center", "lips_center", "nose_left", "nose_right",
                          "mouth_left", "mouth_right"}) {
    // Must stop the test on a missing key, because operator[] on a const json object requires the
    // key to exist.
    ASSERT_TRUE(f.contains(key)) << key;
    EXPECT_TRUE(inside(f[key], box)) << key << " " << f[key] << " " << box;
  }
  // Left and right are the image's sides, not the person's, so each left point has the smaller x.
  EXPECT_LT(f["left_eye"]["x"].get<double>(), f["right_eye"]["x"].get<double>());
  EXPECT_LT(f["mouth_left"]["x"].get<double>(), f["mouth_right"]["x"].get<double>());
  EXPECT_LT(f["nose_left"]["x"].get<double>(), f["nose_right"]["x"].get<double>());
  EXPECT_LT(f["jaw_left"]["x"].get<double>(), f["jaw_right"]["x"].get<double>());
  EXPECT_LT(f["cheek_left"]["x"].get<double>(), f["cheek_right"]["x"].get<double>());
  // y is measured from the top, so it increases from the eyes through the nose and lips to the
  // chin.
  EXPECT_LT(f["left_eye"]["y"].get<double>(), f["nose_center"]["y"].get<double>());
  EXPECT_LT(f["nose_center"]["y"].get<double>(), f["lips_center"]["y"].get<double>());
  EXPECT_LT(f["lips_center"]["y"].get<double>(), f["chin"]["y"].get<double>());
  // Measuring the eye radius against the distance between the eyes keeps the limits independent of
  // the face's size in pixels.
  const double eyeGap = f["right_eye"]["x"].get<double>() - f["left_eye"]["x"].get<double>();
  EXPECT_GT(f["eye_radius"].get<double>(), 0.1 * eyeGap);
  EXPECT_LT(f["eye_radius"].get<double>(), 0.5 * eyeGap);
  EXPECT_GT(f["mouth_width"].get<double>(), f["nose_width"].get<double>());
  EXPECT_GE(r.out["elapsed_ms"].get<int>(), 0);
}

TEST(FaceLandmarksCli, LargerFaceComesFirst) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  // 307 is 60 % of 512, and the reduced copy spans x 530 to 837, so it fits the 840 pixel canvas
  // without touching the full-size portrait.
  TempDir dir;
  // The portrait at full size on the left and at 60 % on the right of a wider canvas.
  auto pair = makeStill(dir.path(), "two.png",
                        {"-i", photo.string(), "-filter_complex",
                         "[0]split[a][b];[b]scale=307:307[s];[a]pad=840:512:0:0:black[p];[p][s]overlay=530:60"});
  VisionRun r = runVision({"face-landmarks", "--input", pair.string()});
  ASSERT_EQ(r.status, 0) << r.line;
  const json& faces = r.out["faces"];
  ASSERT_GE(faces.size(), 2u) << r.line;
  // Both portraits are found, the full-size one before the reduced one, and every face is listed
  // by decreasing area.
  int big = -1, small = -1;
  for (size_t i = 0; i < faces.size(); ++i) {
    const json& b = faces[i]["face_box"];
    const double cx = b["x"].get<double>() + 0.5 * b["width"].get<double>();
    const double cy = b["y"].get<double>() + 0.5 * b["height"].get<double>();
    // The faces are recognised by position, since extra detections could shift the indices. The
    // full-size face is centred near (223, 127). The reduced one follows from the scale and the
    // overlay offset: 530 + 0.6 · 223 = 663.8 and 60 + 0.6 · 127 = 136.2.
    if (std::abs(cx - 223) < 20 && std::abs(cy - 127) < 20) big = static_cast<int>(i);
    if (std::abs(cx - (530 + 0.6 * 223)) < 15 && std::abs(cy - (60 + 0.6 * 127)) < 15) small = static_cast<int>(i);
    if (i > 0) {
      const json& p = faces[i - 1]["face_box"];
      EXPECT_GE(p["width"].get<double>() * p["height"].get<double>(),
                b["width"].get<double>() * b["height"].get<double>());
    }
  }
  // -1 means not found, and it has to be ruled out first: a missing full-size face would otherwise
  // pass the order check below.
  ASSERT_GE(big, 0) << r.line;
  ASSERT_GE(small, 0) << r.line;
  EXPECT_LT(big, small);
}

TEST(FaceLandmarksCli, FaceFreeImageExitsWithStatusTwo) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  VisionRun r = runVision({"face-landmarks", "--input", photo.string()});
  // Finding no face has its own status and an error_code, which sets it apart from the failures
  // that exit with 1. Comparing the raw line also pins the key order and spacing.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.line,
            "{\"error\":\"No face found in the visible image.\",\"error_code\":\"no_face_detected\","
            "\"faces\":0,\"ok\":false}");
}

// An unreadable shape model is reported once the image has been read, and the image first.
TEST(FaceLandmarksCli, UnreadableShapeModel) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  TempDir models;
  writeUnreadableModels(models.path());
  quorvel::testing::ProcessOptions env;
  // The variable is handed to the started program only, so other tests keep their model folder.
  env.extra_env = {"QUORVEL_MODEL_DIR=" + models.path().string()};
  VisionRun r = runVision({"face-landmarks", "--input", photo.string()}, env);
  EXPECT_EQ(r.status, 1);
  const std::string start = "face-landmarks failed: Model file " +
                            (models / "shape_predictor_68_face_landmarks.dat").string() + " could not be read (";
  // rfind from position 0 tests for a prefix; the reason in the parentheses is left open.
  EXPECT_EQ(r.out["error"].get<std::string>().rfind(start, 0), 0u) << r.line;
  const auto notImage = models / "notes.png";
  std::ofstream(notImage) << "not a picture";
  // Runs with the same broken models, so both the image and the shape model are unreadable and the
  // message shows which one is reported.
  VisionRun bad = runVision({"face-landmarks", "--input", notImage.string()}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out["error"],
            "Failed to read input image: " + notImage.string() + " (unreadable data: text, not a picture)");
}

TEST(FaceLandmarksCli, BadInputIsReported) {
  TempDir dir;
  const auto notImage = dir / "notes.png";
  std::ofstream(notImage) << "not a picture";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An empty path is treated like a missing option. The text file is judged by its content despite
  // the .png extension, and its message differs from that of a file that doesn't exist.
  const Case cases[] = {
      {{"face-landmarks"}, "Missing required --input <image_path>"},
      {{"face-landmarks", "--input", ""}, "Missing required --input <image_path>"},
      {{"face-landmarks", "--input", notImage.string()},
       "Failed to read input image: " + notImage.string() + " (unreadable data: text, not a picture)"},
      {{"face-landmarks", "--input", (dir / "missing.jpg").string()},
       "Failed to read input image: " + (dir / "missing.jpg").string() + " (no such file)"},
  };
  for (const Case& c : cases) {
    VisionRun r = runVision(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out["error"], c.error);
    EXPECT_EQ(r.out["ok"], false);
    // Only the message describes these failures; scripts can tell them from a face-free image by
    // the absent error_code.
    EXPECT_FALSE(r.out.contains("error_code"));
  }
}

}  // namespace
}  // namespace quorvel::vision::testing

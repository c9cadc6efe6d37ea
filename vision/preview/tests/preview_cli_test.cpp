// --preview run as a user runs it, on real footage and photos: each subcommand writes its sheet,
// names it under preview_path, draws its result where the result says, and writes nothing when
// the run fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/json_line.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace {

using nlohmann::json;
using quorvel::testing::JsonLineRun;
using quorvel::testing::runVision;
using quorvel::testing::TempDir;

struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  const uint8_t* at(int x, int y) const {
    return reinterpret_cast<const uint8_t*>(rgb.data()) + (static_cast<size_t>(y) * width + x) * 3;
  }
};

Picture readPng(const std::filesystem::path& file) {
  json info = quorvel::testing::probeFile(file);
  Picture p;
  p.width = info["streams"][0]["width"];
  p.height = info["streams"][0]["height"];
  p.rgb = quorvel::testing::ffmpegOutput({"-i", file.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return p;
}

// The sheet's layout: tiles 320 wide in rows of 4 (2 for stabilize's pairs) with a 6 px gap.
constexpr int kGap = 6;
constexpr int kTile = 320;

bool isResultColour(const uint8_t* p) { return p[0] > 200 && p[1] > 150 && p[1] < 240 && p[2] < 90; }

// Some pixel within `reach` of (x, y) has the colour results are drawn in.
bool resultDrawnNear(const Picture& sheet, double x, double y, int reach = 3) {
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const int px = static_cast<int>(std::lround(x)) + dx, py = static_cast<int>(std::lround(y)) + dy;
      if (px >= 0 && py >= 0 && px < sheet.width && py < sheet.height && isResultColour(sheet.at(px, py))) return true;
    }
  }
  return false;
}

TEST(PreviewCli, TrackersDrawTheirAnswerOnTheFirstTile) {
  QUORVEL_REAL_MEDIA_OR_SKIP(people, "vtest.avi");      // 768 x 576, 795 frames
  QUORVEL_REAL_MEDIA_OR_SKIP(cube, "video/cube.mpeg");  // 384 x 288, 79 frames
  TempDir dir;
  const auto sheetPath = dir / "sheets" / "box.png";
  JsonLineRun box = runVision({"track-object", "--input", people.string(), "--box", "262,228,36,96", "--max-frames",
                               "40", "--preview", sheetPath.string()});
  ASSERT_EQ(box.status, 0) << box.line.substr(0, 300);
  EXPECT_EQ(box.out.at("preview_path"), sheetPath.string());
  Picture sheet = readPng(sheetPath);
  const int rows = 2;
  EXPECT_EQ(sheet.width, 4 * kTile + 5 * kGap);
  EXPECT_EQ(sheet.height, rows * 240 + (rows + 1) * kGap);  // 576 scaled to 320 wide is 240
  // The first frame's box, 262..298 x 228..324 in the frame, scaled by 320 / 768.
  const double k = 320.0 / 768;
  EXPECT_TRUE(resultDrawnNear(sheet, kGap + (262 + 18) * k, kGap + 228 * k));
  EXPECT_TRUE(resultDrawnNear(sheet, kGap + 262 * k, kGap + (228 + 48) * k));
  EXPECT_FALSE(resultDrawnNear(sheet, kGap + 100 * k, kGap + 500 * k, 6));

  const auto quadPath = dir / "quad.png";
  JsonLineRun quad = runVision({"track-planar", "--input", cube.string(), "--corners", "183,76,248,76,183,141,248,141",
                                "--preview", quadPath.string()});
  ASSERT_EQ(quad.status, 0) << quad.line.substr(0, 300);
  Picture quadSheet = readPng(quadPath);
  const double kq = 320.0 / 384;
  const json& last = quad.out.at("frames").back();
  // The eighth tile is the last frame: its upper-right corner as the result reports it.
  const int lastLeft = kGap + 3 * (kTile + kGap), lastTop = kGap + (240 + kGap);
  EXPECT_TRUE(resultDrawnNear(quadSheet, lastLeft + last["upper_right"][0].get<double>() * kq,
                              lastTop + last["upper_right"][1].get<double>() * kq));
  EXPECT_TRUE(resultDrawnNear(quadSheet, kGap + 215 * kq, kGap + 141 * kq));  // first frame, bottom edge
}

// The picture of the photo at offset (x, y) of a tile, as grey.
double greyAt(const Picture& p, int x, int y) {
  const uint8_t* c = p.at(x, y);
  return (c[0] + c[1] + c[2]) / 3.0;
}

// Mean absolute grey difference between two equal regions of the sheet.
double regionDifference(const Picture& p, int ax, int ay, int bx, int by, int w, int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) sum += std::fabs(greyAt(p, ax + x, ay + y) - greyAt(p, bx + x, by + y));
  }
  return sum / (w * h);
}

TEST(PreviewCli, StabilizeShowsEachFrameBesideItsSteadierCorrection) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  TempDir dir;
  // A real photo filmed by a shaking camera: up to about 20 px.
  const auto clip = dir / "shaky.mp4";
  quorvel::testing::runFfmpeg(
      {"-loop", "1", "-framerate", "30", "-i", photo.string(), "-frames:v", "48", "-vf",
       "format=rgb24,scale=1280:1024,crop=w=640:h=360:x='300+round(14*sin(n*0.37)+6*sin(n*1.3))':y='300+round(10*"
       "sin(n*0.23+1)+4*sin(n*1.7))':exact=1,format=yuv420p",
       "-c:v", "libx264", "-crf", "18", clip.string()});
  const auto sheetPath = dir / "stable.png";
  JsonLineRun run =
      runVision({"stabilize", "--input", clip.string(), "--method", "no_motion", "--preview", sheetPath.string()});
  ASSERT_EQ(run.status, 0) << run.line.substr(0, 300);
  Picture sheet = readPng(sheetPath);
  // Pairs of 240 x 135 tiles, two pairs a row, four rows.
  const int tileW = 240, tileH = 135, pairW = 2 * tileW + kGap;
  ASSERT_EQ(sheet.width, 2 * pairW + 3 * kGap);
  ASSERT_EQ(sheet.height, 4 * tileH + 5 * kGap);
  // A centre region of each tile: the corrected ones match each other far better than the originals.
  double originals = 0, corrected = 0;
  const int w = 120, h = 60;
  for (int pair = 1; pair < 8; ++pair) {
    auto left = [&](int i) { return kGap + (i % 2) * (pairW + kGap); };
    auto top = [&](int i) { return kGap + (i / 2) * (tileH + kGap); };
    originals += regionDifference(sheet, left(0) + 60, top(0) + 37, left(pair) + 60, top(pair) + 37, w, h);
    corrected += regionDifference(sheet, left(0) + tileW + kGap + 60, top(0) + 37, left(pair) + tileW + kGap + 60,
                                  top(pair) + 37, w, h);
  }
  EXPECT_LT(corrected, 0.5 * originals) << "originals " << originals << ", corrected " << corrected;
}

TEST(PreviewCli, PhotosAreMarkedOrMasked) {
  QUORVEL_REAL_MEDIA_OR_SKIP(portrait, "skimage/astronaut.png");  // 512 x 512, one face
  TempDir dir;
  const auto marked = dir / "marked.png";
  JsonLineRun landmarks = runVision({"face-landmarks", "--input", portrait.string(), "--preview", marked.string()});
  ASSERT_EQ(landmarks.status, 0) << landmarks.line.substr(0, 300);
  EXPECT_EQ(landmarks.out.at("preview_path"), marked.string());
  Picture photo = readPng(marked);
  EXPECT_EQ(photo.width, 512);
  const json& box = landmarks.out.at("faces")[0].at("face_box");
  EXPECT_TRUE(resultDrawnNear(photo, box["x"].get<double>() + box["width"].get<double>() / 2, box["y"].get<double>()));

  const auto mask = dir / "skin.png";
  const auto masked = dir / "masked.png";
  JsonLineRun skin = runVision({"face-masks", "--input", portrait.string(), "--output", mask.string(), "--target",
                                "skin", "--preview", masked.string()});
  ASSERT_EQ(skin.status, 0) << skin.line;
  EXPECT_EQ(skin.out.at("preview_path"), masked.string());
  Picture over = readPng(masked), original = readPng(portrait), written = readPng(mask);
  // Where the mask is white the picture turns toward the result colour; where it is black it darkens.
  int tinted = 0, darkened = 0, selected = 0, left = 0;
  for (int y = 0; y < 512; y += 4) {
    for (int x = 0; x < 512; x += 4) {
      const uint8_t m = written.at(x, y)[0];
      const double before = greyAt(original, x, y), after = greyAt(over, x, y);
      if (m == 255) {
        ++selected;
        tinted += std::fabs(over.at(x, y)[2] - original.at(x, y)[2]) > 20 ? 1 : 0;
      } else if (m == 0 && before > 40) {
        ++left;
        darkened += after < before - 10 ? 1 : 0;
      }
    }
  }
  ASSERT_GT(selected, 100);
  EXPECT_GT(tinted, selected * 9 / 10);
  EXPECT_GT(darkened, left * 9 / 10);
}

TEST(PreviewCli, TheMatteLiesOverThePicture) {
  QUORVEL_REAL_MEDIA_OR_SKIP(people, "vtest.avi");
  TempDir dir;
  const auto sheetPath = dir / "matte.png";
  JsonLineRun run = runVision({"roto-matte", "--input", people.string(), "--output", (dir / "m.mov").string(), "--mode",
                               "person", "--max-frames", "16", "--preview", sheetPath.string()});
  ASSERT_EQ(run.status, 0) << run.line;
  EXPECT_EQ(run.out.at("preview_path"), sheetPath.string());
  Picture sheet = readPng(sheetPath);
  ASSERT_EQ(sheet.width, 4 * kTile + 5 * kGap);
  ASSERT_EQ(sheet.height, 2 * 240 + 3 * kGap);
  // The first tile against the first frame and its matte at the tile's size: where the matte is
  // mostly on, the picture is pulled toward the result colour (redder, less blue); where
  // it is off, it is only darkened.
  const auto firstMatte = dir / "first-matte.png";
  const auto firstFrame = dir / "first-frame.png";
  quorvel::testing::runFfmpeg({"-i", (dir / "m.mov").string(), "-frames:v", "1", "-vf", "scale=320:240:flags=area",
                               "-pix_fmt", "gray", firstMatte.string()});
  quorvel::testing::runFfmpeg(
      {"-i", people.string(), "-frames:v", "1", "-vf", "scale=320:240:flags=area", firstFrame.string()});
  Picture matte = readPng(firstMatte), frame = readPng(firstFrame);
  // The pull toward the result colour: how far the share of red over blue rose from the source's
  // (darkening alone keeps the shares).
  double onPull = 0, offPull = 0;
  int on = 0, off = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const uint8_t* shown = sheet.at(kGap + x, kGap + y);
      const uint8_t* source = frame.at(x, y);
      auto share = [](const uint8_t* p) { return (p[0] - p[2]) / (p[0] + p[1] + p[2] + 1.0); };
      const double pull = share(shown) - share(source);
      if (matte.at(x, y)[0] > 160) {
        ++on;
        onPull += pull;
      } else if (matte.at(x, y)[0] < 10) {
        ++off;
        offPull += pull;
      }
    }
  }
  ASSERT_GT(on, 50) << "the first frame's matte holds nobody";
  EXPECT_GT(onPull / on, 0.15);
  EXPECT_LT(std::fabs(offPull / off), 0.03);
}

TEST(PreviewCli, AFailedRunOrABadPathWritesNoSheet) {
  QUORVEL_REAL_MEDIA_OR_SKIP(people, "vtest.avi");
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int status;
  };
  const auto sheet = (dir / "sheet.png").string();
  const std::vector<Case> cases = {
      {{"track-object", "--input", people.string(), "--box", "1,1,30,30", "--max-frames", "0", "--preview", sheet},
       "No frames decoded for track-object.",
       1},
      {{"stabilize", "--input", people.string(), "--preview", people.string()},
       "--preview must not be the input file.",
       1},
      // A movie is not a photo.
      {{"face-landmarks", "--input", people.string(), "--preview", sheet},
       "Failed to read input image: " + people.string() + " (a movie, not a still image)",
       1},
  };
  for (const Case& c : cases) {
    JsonLineRun run = runVision(c.args);
    SCOPED_TRACE(run.line);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.at("error"), c.error);
    EXPECT_FALSE(std::filesystem::exists(sheet));
    // No partial file is left beside it either: the folder stays empty.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) ADD_FAILURE() << entry.path();
  }
  EXPECT_TRUE(std::filesystem::exists(people));
}

}  // namespace

// /capture-frame against the simulated host: body validation, the time and downsample rules,
// and the returned JPEG decoded and compared with the picture the host rendered.
#include <turbojpeg.h>

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "sim_session.h"
#include "simhost/sim_fixture.h"

namespace quorvel::aegp::testing {
namespace {

// Builds one composition item for the fixture. The frame duration of 1/30 s and the current time
// of 30/30 (one second) are the values the tests expect back as time step and time when a request
// names no time. The background is red, green, blue from 0 to 1.
Json comp(int id, const std::string& name, int w, int h, int bits, std::vector<double> bg) {
  return {{"id", id},
          {"type", "comp"},
          {"name", name},
          {"width", w},
          {"height", h},
          {"world_bits", bits},
          {"bg_color", bg},
          {"frame_duration", {1, 30}},
          {"current_time", {30, 30}}};
}

// One project in which composition 1 is both active and most recent, so requests without an id
// land on it. It must stay first in the list: the failure tests change it through index 0. Id 2 is
// footage, to show that an existing item of the wrong type is not accepted. The others pair a red
// or black background with each world depth.
Json captureFixture() {
  return {{"projects",
           {{{"active_item_id", 1},
             {"most_recent_comp_id", 1},
             {"items",
              {comp(1, "Main", 640, 360, 8, {1, 0, 0}),
               {{"id", 2}, {"type", "footage"}, {"name", "clip.mov"}, {"width", 640}, {"height", 360}},
               comp(3, "UHD", 3840, 2160, 8, {0, 0, 0}),
               comp(4, "Deep", 320, 240, 16, {1, 0, 0}),
               comp(5, "Float", 320, 240, 32, {1, 0, 0}),
               comp(6, "Black", 320, 240, 8, {0, 0, 0}),
               comp(7, "Float black", 320, 240, 32, {0, 0, 0}),
               comp(8, "Deep black", 320, 240, 16, {0, 0, 0})}}}}}};
}

struct Decoded {
  int width = 0;
  int height = 0;
  // Three bytes per pixel, rows from the top without padding, so pixel (x, y) starts at (y * width
  // + x) * 3.
  std::vector<uint8_t> rgb;
};

// Undoes both encodings of an answer: base64 to JPEG bytes, then JPEG to RGB pixels. It also
// checks on the way that the text uses the standard alphabet and that the file is a baseline JPEG,
// so each test that decodes a picture checks these too.
Decoded decodeJpeg(const std::string& base64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : base64) {
    if (c == '=') break;
    const size_t v = alphabet.find(c);
    // EXPECT and not ASSERT, because the fatal form returns without a value and compiles only in
    // functions returning void.
    EXPECT_NE(v, std::string::npos) << "not standard base64: " << c;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  Decoded d;
  tjhandle h = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  // The header has to be read first: its width and height fix the size of the pixel buffer that
  // the decompression fills.
  EXPECT_EQ(tjDecompressHeader3(h, bytes.data(), bytes.size(), &d.width, &d.height, &subsamp, &colorspace), 0);
  d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
  // The 0 after the width is the pitch and means tightly packed rows of width * 3 bytes, the
  // layout that the pixel lookups in the tests count on.
  EXPECT_EQ(tjDecompress2(h, bytes.data(), bytes.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  // Baseline: the first frame marker after the start of image is SOF0 (0xFFC0).
  for (size_t i = 2; i + 1 < bytes.size(); ++i) {
    // Frame markers lie in 0xC0 to 0xCF, but 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC
    // (arithmetic coding) share that range without starting a frame. Without these exceptions a
    // Huffman table placed before the frame header would be taken for a wrong frame type.
    if (bytes[i] == 0xFF && bytes[i + 1] >= 0xC0 && bytes[i + 1] <= 0xCF && bytes[i + 1] != 0xC4 &&
        bytes[i + 1] != 0xC8 && bytes[i + 1] != 0xCC) {
      EXPECT_EQ(bytes[i + 1], 0xC0) << "not a baseline JPEG";
      break;
    }
  }
  return d;
}

// What the composition should look like at (u, v): the host's straight colour over the
// background, blended in sRGB for 8- and 16-bit worlds and in linear light for float worlds.
std::array<double, 3> expectedColour(double u, double v, double t, int bits, std::array<double, 3> bg) {
  const sim::StraightRgba p = sim::compPatternAt(u, v, t);
  const double c[3] = {p.r, p.g, p.b};
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) {
    if (bits == 32) {
      // The blend space matters at partial alpha: black at alpha 0.5 over white gives 127.5 when
      // blended in sRGB, but linear 0.5 encodes to about 188. At alpha 0 both ways give the plain
      // background.
      const double lin =
          sim::srgbToLinear(static_cast<float>(c[i])) * p.a + sim::srgbToLinear(static_cast<float>(bg[i])) * (1 - p.a);
      out[i] = 255 * (lin <= 0.0031308 ? lin * 12.92 : 1.055 * std::pow(lin, 1 / 2.4) - 0.055);
    } else {
      out[i] = 255 * (c[i] * p.a + bg[i] * (1 - p.a));
    }
  }
  return out;
}

// Compares the decoded picture with the expectation away from the alpha steps at u = 0.25 and
// 0.5, where JPEG rings; returns the largest channel difference.
double largestDifference(const Decoded& d, double t, int bits, std::array<double, 3> bg) {
  double worst = 0;
  // Samples every third pixel in both directions and leaves out a border of 4. A picture of 8
  // pixels or fewer in either direction has no samples and yields 0, so a caller must use a larger
  // one for the result to mean anything.
  for (int y = 4; y < d.height - 4; y += 3) {
    for (int x = 4; x < d.width - 4; x += 3) {
      // Pixel centres as fractions of the picture's size. This makes the expectation independent
      // of resolution, so a downsampled or resized picture can be compared with the same pattern.
      const double u = (x + 0.5) / d.width, v = (y + 0.5) / d.height;
      if (std::fabs(u - 0.25) < 0.06 || std::fabs(u - 0.5) < 0.06) continue;
      const auto want = expectedColour(u, v, t, bits, bg);
      const uint8_t* got = &d.rgb[(static_cast<size_t>(y) * d.width + x) * 3];
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(got[c] - want[c]));
    }
  }
  return worst;
}

// The tests of this suite share one host, because their requests need the same fixture and
// starting a host means starting a process. The host keeps the options of its last render, so what
// a test reads there depends on which request came last.
class AegpCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SimLaunch launch;
    launch.fixture = captureFixture();
    host_ = std::make_unique<SimSession>(launch);
  }
  // The host has to quit while the session still exists; its exit is checked here once, after the
  // last test of the suite.
  static void TearDownTestSuite() {
    expectCleanExit(host_->quit());
    host_.reset();
  }
  // Holds the options of the most recent render only, so read it after the request it belongs to
  // and before posting the next one.
  static Json lastRender() { return host_->command("report")["last_render"]; }
  static std::unique_ptr<SimSession> host_;
};
std::unique_ptr<SimSession> AegpCapture::host_;

// No body, an empty object and explicit nulls must behave alike: a null key counts as absent and
// takes its default.
TEST_F(AegpCapture, AnEmptyBodyCapturesTheActiveCompositionAtItsCurrentTime) {
  for (const std::string body :
       {"", "{}", R"({"comp_id":null,"time_sec":null,"max_dimension":null,"quality":null,"resolution_factor":null})"}) {
    SCOPED_TRACE(body);
    const HttpResponse r = host_->post("/capture-frame", body);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    const Json j = r.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["mime_type"], "image/jpeg");
    EXPECT_EQ(j["width"], 640);
    EXPECT_EQ(j["height"], 360);
    const std::string b64 = j["image_base64"];
    EXPECT_EQ(b64.find_first_of("\r\n"), std::string::npos);
    const Decoded d = decodeJpeg(b64);
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 360);
    // Four characters carry three bytes, less one for each padding sign: "Zg==" is 4 / 4 * 3 - 2 =
    // 1 byte. The reported size is thus that of the JPEG, not of its base64 text.
    EXPECT_EQ(j["bytes"].get<size_t>(), (b64.size() / 4) * 3 - std::count(b64.end() - 2, b64.end(), '='));
    EXPECT_GE(j["elapsed_ms"].get<double>(), 0.0);
    // Holds only if the time was already rounded to two decimals.
    EXPECT_EQ(std::round(j["elapsed_ms"].get<double>() * 100) / 100, j["elapsed_ms"].get<double>());

    const Json render = lastRender();
    EXPECT_EQ(render["comp_id"], 1);
    // The composition's own time arrives as 30/30, unconverted; a time given in the request would
    // come with a scale of 60000 or 1000.
    EXPECT_EQ(render["time_value"], 30);
    EXPECT_EQ(render["time_scale"], 30);
    EXPECT_EQ(render["time_step_set"], true);
    EXPECT_EQ(render["time_step_value"], 1);
    EXPECT_EQ(render["time_step_scale"], 30);
    EXPECT_EQ(render["field"], 0);          // whole frame
    EXPECT_EQ(render["world_type"], 1);     // 8-bit
    EXPECT_EQ(render["channel_order"], 0);  // ARGB
    EXPECT_EQ(render["matte_mode"], 1);     // premultiplied with black
    EXPECT_EQ(render["downsample_x"], 1);
    EXPECT_EQ(render["downsample_y"], 1);
  }
}

struct BodyCase {
  std::string body;
  int status;
  std::string error;
};

TEST_F(AegpCapture, BodyValidationInKeyOrder) {
  // Numbers are cut to whole ones before the check, so 0.9 becomes 0 and is refused, while 2.7
  // becomes 2 and is looked up. 4294967298 is 2^32 + 2: its low 32 bits name the footage, yet the
  // message repeats the number as it was sent. The cases with several bad keys list them in
  // reverse, so the answer cannot come from their order in the body.
  const std::vector<BodyCase> cases = {
      {"[]", 400, "Request body must be a JSON object"},
      {"not json", 400, "Request body must be a JSON object"},
      {"5", 400, "Request body must be a JSON object"},
      {R"({"comp_id":0})", 400, "comp_id must be a positive integer"},
      {R"({"comp_id":0.9})", 400, "comp_id must be a positive integer"},
      {R"({"comp_id":-3})", 400, "comp_id must be a positive integer"},
      {R"({"comp_id":"1"})", 400, "comp_id must be a positive integer"},
      {R"({"comp_id":true})", 400, "comp_id must be a positive integer"},
      {R"({"comp_id":99})", 404, "Composition not found for comp_id=99"},
      {R"({"comp_id":2})", 404, "Composition not found for comp_id=2"},  // footage
      {R"({"comp_id":2.7})", 404, "Composition not found for comp_id=2"},
      {R"({"comp_id":4294967298})", 404, "Composition not found for comp_id=4294967298"},  // footage's id 2
      {R"({"time_sec":-1})", 400, "time_sec must be a finite non-negative number"},
      {R"({"time_sec":"1"})", 400, "time_sec must be a finite non-negative number"},
      {R"({"time_sec":1e999})", 400, "Request body must be a JSON object"},  // not JSON at all
      {R"({"max_dimension":0})", 400, "max_dimension must be a positive integer"},
      {R"({"max_dimension":0.5})", 400, "max_dimension must be a positive integer"},
      {R"({"max_dimension":[1]})", 400, "max_dimension must be a positive integer"},
      {R"({"quality":0})", 400, "quality must be a number in (0, 1] or (1, 100]"},
      {R"({"quality":101})", 400, "quality must be a number in (0, 1] or (1, 100]"},
      {R"({"quality":-0.5})", 400, "quality must be a number in (0, 1] or (1, 100]"},
      {R"({"quality":"high"})", 400, "quality must be a number in (0, 1] or (1, 100]"},
      {R"({"resolution_factor":0})", 400, "resolution_factor must be a positive integer"},
      {R"({"resolution_factor":false})", 400, "resolution_factor must be a positive integer"},
      // The first failing key in the table's order answers.
      {R"({"resolution_factor":0,"quality":0,"max_dimension":0,"time_sec":-1,"comp_id":0})", 400,
       "comp_id must be a positive integer"},
      {R"({"resolution_factor":0,"quality":0,"max_dimension":0,"time_sec":-1})", 400,
       "time_sec must be a finite non-negative number"},
      {R"({"resolution_factor":0,"quality":0})", 400, "quality must be a number in (0, 1] or (1, 100]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = host_->post("/capture-frame", c.body);
    EXPECT_EQ(r.status, c.status);
    // Compares the whole object, so an additional key in an error answer fails the test as well.
    EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", c.error}}));
  }
}

// The host's item ids are 32-bit and the requested id is compared as one.
TEST_F(AegpCapture, ACompIdIsComparedInThirtyTwoBits) {
  // 4294967297 is 2^32 + 1 and 4294967299 is 2^32 + 3, so they find compositions 1 and 3. The
  // status alone would not show which one was rendered, hence the look at the last render.
  for (const auto& [id, comp] : std::vector<std::pair<std::string, int>>{{"4294967297", 1}, {"4294967299", 3}}) {
    SCOPED_TRACE(id);
    const HttpResponse r = host_->post("/capture-frame", R"({"comp_id":)" + id + "}");
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(lastRender()["comp_id"], comp);
  }
}

struct SizeCase {
  std::string body;
  int comp_id;
  // The factor the host rendered with; width and height below describe the finished JPEG, which
  // may have been reduced further.
  int downsample;
  int width;
  int height;
};

TEST_F(AegpCapture, DownsampleFactorAndFinalSize) {
  // The factor is the longer side over the limit, plus 0.25, rounded down. For 1700 that is 3840 /
  // 1700 + 0.25 = 2.51, so 2: the host renders 1920 × 1080 and the encoder reduces it to 1700 ×
  // 956. For 500 it is 1.53, so 1, and 640 × 360 becomes 500 × 281. A resolution_factor of 20 is
  // held at 16, where 360 / 16 = 22.5 gives a height of 23.
  const std::vector<SizeCase> cases = {
      {R"({"comp_id":3})", 3, 4, 960, 540},  // floor(3.75 + 0.25)
      {R"({"comp_id":3,"max_dimension":1024})", 3, 4, 960, 540},
      {R"({"comp_id":3,"max_dimension":1000})", 3, 4, 960, 540},     // already within 1000
      {R"({"comp_id":3,"max_dimension":1700})", 3, 2, 1700, 956},    // 1920 × 1080 reduced further
      {R"({"comp_id":3,"max_dimension":10000})", 3, 1, 3840, 2160},  // clamped to 4096
      {R"({"max_dimension":10})", 1, 10, 64, 36},                    // clamped to 64
      {R"({"max_dimension":500})", 1, 1, 500, 281},                  // 640 × 360 reduced on encode
      {R"({"resolution_factor":2})", 1, 2, 320, 180},
      {R"({"resolution_factor":2.9})", 1, 2, 320, 180},
      {R"({"resolution_factor":20})", 1, 16, 40, 23},
      {R"({"comp_id":3,"resolution_factor":2})", 3, 4, 960, 540},  // the larger factor wins
      {R"({"comp_id":1.9})", 1, 1, 640, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = host_->post("/capture-frame", c.body);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    const Json j = r.json();
    EXPECT_EQ(j["width"], c.width);
    EXPECT_EQ(j["height"], c.height);
    // The size is checked in the JSON and again in the decoded picture, since the two could
    // disagree.
    const Decoded d = decodeJpeg(j["image_base64"]);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    const Json render = lastRender();
    EXPECT_EQ(render["comp_id"], c.comp_id);
    EXPECT_EQ(render["downsample_x"], c.downsample);
    EXPECT_EQ(render["downsample_y"], c.downsample);
  }
}

TEST_F(AegpCapture, TimeRules) {
  struct Case {
    std::string body;
    int64_t value;
    int64_t scale;
  };
  // Times are counted in 1/60000 s as long as the count fits a signed 32-bit value: 30000 s gives
  // 1800000000, which fits. 40000 s would give 2400000000, so the scale drops to 1000 and the
  // value is 40000000. At 3000000 s even that scale overflows, and the value is held at
  // 2147483647. Negative zero passes as non-negative.
  const std::vector<Case> cases = {
      {R"({"time_sec":10.5})", 630000, 60000},
      {R"({"time_sec":40000})", 40000000, 1000},
      {R"({"time_sec":30000})", 1800000000, 60000},
      {R"({"time_sec":0})", 0, 60000},
      {R"({"time_sec":-0.0})", 0, 60000},
      {R"({"time_sec":0.0000083})", 0, 60000},  // 0.498 rounds down
      {R"({"time_sec":0.0000084})", 1, 60000},  // 0.504 rounds up
      {R"({"time_sec":3000000})", 2147483647, 1000},
      {"{}", 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(host_->post("/capture-frame", c.body).status, 200);
    const Json render = lastRender();
    EXPECT_EQ(render["time_value"], c.value);
    EXPECT_EQ(render["time_scale"], c.scale);
  }
}

TEST_F(AegpCapture, QualityIsHonouredAndNormalised) {
  // The time is fixed so that each call encodes the same frame; equal text then means equal
  // encoder quality, and a difference in length comes from quality alone.
  auto jpeg = [](const std::string& quality) {
    const HttpResponse r = host_->post("/capture-frame", R"({"time_sec":1,"quality":)" + quality + "}");
    EXPECT_EQ(r.status, 200);
    return r.json()["image_base64"].get<std::string>();
  };
  EXPECT_EQ(jpeg("85"), jpeg("0.85"));
  EXPECT_EQ(jpeg("0.05"), jpeg("0.1"));
  // A plain 1 is the top of the fraction range, not one percent.
  EXPECT_EQ(jpeg("100"), jpeg("1"));
  EXPECT_EQ(jpeg("1.5"), jpeg("0.1"));  // above 1 means percent: 1.5 % is clamped up to 0.1
  EXPECT_LT(jpeg("0.1").size(), jpeg("0.85").size());
  EXPECT_LT(jpeg("0.85").size(), jpeg("1").size());
}

TEST_F(AegpCapture, PixelsMatchTheHostsRenderingInEveryWorldDepth) {
  struct Case {
    int comp_id;
    int bits;
    std::array<double, 3> bg;
  };
  // The depth and background of each row must repeat those of the fixture, because the expected
  // colours are computed from this table and not from the host.
  const std::vector<Case> cases = {
      {1, 8, {1, 0, 0}},  {6, 8, {0, 0, 0}},  {4, 16, {1, 0, 0}},
      {8, 16, {0, 0, 0}}, {5, 32, {1, 0, 0}}, {7, 32, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (double t : {1.0, 3.25}) {
      SCOPED_TRACE("comp " + std::to_string(c.comp_id) + " at " + std::to_string(t));
      const HttpResponse r =
          host_->post("/capture-frame", Json{{"comp_id", c.comp_id}, {"time_sec", t}, {"quality", 1}}.dump());
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
      const Decoded d = decodeJpeg(r.json()["image_base64"]);
      // Quality 1 keeps JPEG loss small enough for a tolerance of 6 out of 255.
      EXPECT_LE(largestDifference(d, t, c.bits, c.bg), 6.0);
      // The picture moves with time: the other time's expectation does not fit.
      EXPECT_GT(largestDifference(d, t + 2.5, c.bits, c.bg), 40.0);
    }
  }
}

TEST_F(AegpCapture, ATransparentPixelOverARedBackgroundBecomesRed) {
  for (int comp_id : {1, 4, 5}) {
    SCOPED_TRACE(comp_id);
    const HttpResponse r = host_->post("/capture-frame", Json{{"comp_id", comp_id}, {"quality", 1}}.dump());
    ASSERT_EQ(r.status, 200);
    const Decoded d = decodeJpeg(r.json()["image_base64"]);
    // A pixel at half height and one eighth of the width, so u is about 0.125, well inside the
    // transparent first quarter. The host's pixels are premultiplied with black, so leaving out
    // the background would give black here. Compositions 1, 4 and 5 repeat the check in 8, 16 and
    // 32 bits.
    const uint8_t* px = &d.rgb[(static_cast<size_t>(d.height / 2) * d.width + d.width / 8) * 3];
    EXPECT_GE(px[0], 250);
    EXPECT_LE(px[1], 5);
    EXPECT_LE(px[2], 5);
  }
}

TEST_F(AegpCapture, AReducedPictureStillMatches) {
  // With this limit the picture is shrunk twice, by the host to 1920 × 1080 and on encoding to
  // 1700 × 956; a shift or a wrong row length in the second step would show up as a colour
  // difference.
  const HttpResponse r =
      host_->post("/capture-frame", R"({"comp_id":3,"max_dimension":1700,"time_sec":2,"quality":1})");
  ASSERT_EQ(r.status, 200);
  const Decoded d = decodeJpeg(r.json()["image_base64"]);
  EXPECT_LE(largestDifference(d, 2, 8, {0, 0, 0}), 6.0);
}

// ---- host failures, each in its own host

struct FailureCase {
  std::string name;
  Json fixture;
  // Additional command-line arguments for the host, used here to withhold a suite.
  std::vector<std::string> args;
  std::string body;
  int status;
  std::string error;
};

TEST(AegpCaptureFailures, HostFailuresAnswerWithTheirStatus) {
  // The active item is footage, which cannot be captured, so the most recent composition has to
  // step in; nothing_active names neither and leaves no fallback.
  const Json footage_active = {
      {"projects",
       {{{"active_item_id", 2},
         {"most_recent_comp_id", 1},
         {"items", {comp(1, "Main", 64, 64, 8, {0, 0, 0}), {{"id", 2}, {"type", "footage"}}}}}}}};
  const Json nothing_active = {{"projects", {{{"items", {comp(1, "Main", 64, 64, 8, {0, 0, 0})}}}}}};
  Json zero_size = captureFixture();
  zero_size["projects"][0]["items"][0]["height"] = 0;
  // Builds a project whose single composition renders into a world of the given depth but gives no
  // base address for its pixels.
  auto no_base_address = [](int bits) {
    Json f = {{"projects", {{{"active_item_id", 1}, {"items", {comp(1, "Main", 64, 64, bits, {0, 0, 0})}}}}}};
    f["projects"][0]["items"][0]["base_addr_fails"] = true;
    return f;
  };
  const std::vector<FailureCase> cases = {
      {"no World suite",
       captureFixture(),
       {"--missing-suite", "AEGP World Suite"},
       "{}",
       501,
       "fast_frame_capture capability unavailable on this After Effects host"},
      {"no Render Options suite",
       captureFixture(),
       {"--missing-suite", "AEGP Render Options Suite"},
       "{}",
       501,
       "fast_frame_capture capability unavailable on this After Effects host"},
      {"no project", Json::object(), {}, R"({"comp_id":1})", 404, "No open After Effects project"},
      {"no project, no id", Json::object(), {}, "{}", 404, "No active composition"},
      {"nothing active or recent", nothing_active, {}, "{}", 404, "No active composition"},
      {"footage active, recent comp used", footage_active, {}, "{}", 200, ""},
      {"zero height", zero_size, {}, "{}", 500, "Failed to query composition dimensions"},
      // One message for every depth.
      {"8-bit world without a base address", no_base_address(8), {}, "{}", 500, "AEGP_GetBaseAddr8 failed (err=1)"},
      {"16-bit world without a base address", no_base_address(16), {}, "{}", 500, "AEGP_GetBaseAddr8 failed (err=1)"},
      {"32-bit world without a base address", no_base_address(32), {}, "{}", 500, "AEGP_GetBaseAddr8 failed (err=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimLaunch launch;
    launch.fixture = c.fixture;
    launch.args = c.args;
    // The fixture and arguments are fixed at launch, so each case needs its own host, which has
    // quit before the next one starts.
    SimSession host(launch);
    const HttpResponse r = host.post("/capture-frame", c.body);
    // A non-fatal check, so that a wrong status does not skip the exit check below: the host must
    // also shut down properly after a failed capture.
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", c.error}}));
    }
    expectCleanExit(host.quit());
  }
}

TEST(AegpCaptureFailures, FailingTimeAndColourQueriesFallBack) {
  Json fixture = captureFixture();
  // Both failures are set on composition 1, the active one that the request falls back to.
  fixture["projects"][0]["items"][0]["current_time_fails"] = true;
  fixture["projects"][0]["items"][0]["bg_color_fails"] = true;
  SimLaunch launch;
  launch.fixture = fixture;
  SimSession host(launch);
  const HttpResponse r = host.post("/capture-frame", R"({"quality":1})");
  ASSERT_EQ(r.status, 200);
  const Json render = host.command("report")["last_render"];
  // A failed time query gives 0 at scale 60000 instead of the composition's 30/30, and the capture
  // still succeeds.
  EXPECT_EQ(render["time_value"], 0);
  EXPECT_EQ(render["time_scale"], 60000);
  // Black instead of the red background shows through the transparent quarter.
  const Decoded d = decodeJpeg(r.json()["image_base64"]);
  EXPECT_LE(largestDifference(d, 0, 8, {0, 0, 0}), 6.0);
  expectCleanExit(host.quit());
}

}  // namespace
}  // namespace quorvel::aegp::testing

// What the simulated After Effects holds: projects with items (compositions, footage), the
// render queue, and the picture every composition renders. Read from a small JSON fixture:
//
//   {"projects": [{"active_item_id": 1, "most_recent_comp_id": 1,
//                  "items": [{"id": 1, "type": "comp", "name": "Main", "width": 640, "height": 360,
//                             "frame_duration": [1, 30], "bg_color": [1, 0, 0],
//                             "current_time": [30, 30], "world_bits": 8},
//                            {"id": 2, "type": "footage", "name": "clip.mov", "width": 640, "height": 360}]}],
//    "render_queue": {"state": 0, "items": [{"comp_id": 1, "status": 2,
//                                             "output_paths": ["/out/main.mov", ""]}]}}
//
// Knobs for failure paths: an item's "name_units" (raw UTF-16 units) and "name_handle_size"
// (bytes) shape its name handle, "name_lock_fails" makes locking it fail; "bg_color_fails" and
// "current_time_fails" fail those calls; a width or height of 0 is a composition without size;
// "base_addr_fails" fails the rendered world's base address; "noise" (0-1) adds that much
// per-pixel noise to the picture, so its JPEG is as large as a grainy frame's.
// A render-queue item's "comp_id" null means its composition was deleted, "fetch_fails" drops
// it, an output path of null fails that module's fetch; the queue's "count_fails" fails the
// count and "state_fails" the queue state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::aegp::sim {

struct SimItem {
  int32_t id = 0;
  int32_t type = 2;  // AEGP_ItemType: 2 composition, 4 footage
  std::string name;
  std::optional<std::vector<uint16_t>> name_units;
  std::optional<uint64_t> name_handle_size;
  bool name_lock_fails = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t frame_duration_value = 1;
  uint32_t frame_duration_scale = 30;
  std::array<double, 3> bg_color{0, 0, 0};  // red, green, blue 0-1
  bool bg_color_fails = false;
  int32_t current_time_value = 0;
  uint32_t current_time_scale = 1;
  bool current_time_fails = false;
  int world_bits = 8;  // 8, 16 or 32: the world the host renders this composition into
  bool base_addr_fails = false;
  float noise = 0;  // amplitude of per-pixel noise added to each colour, 0-1
};

struct SimProject {
  std::vector<SimItem> items;
  std::optional<int32_t> active_item_id;
  std::optional<int32_t> most_recent_comp_id;
};

struct SimOutputModule {
  std::string path;
  bool fetch_fails = false;
};

struct SimRQItem {
  std::optional<int32_t> comp_id;  // empty: the composition was deleted
  int32_t status = 2;
  bool fetch_fails = false;
  std::vector<SimOutputModule> output_modules;
};

struct SimRenderQueue {
  int32_t state = 0;
  bool state_fails = false;
  bool count_fails = false;
  std::vector<SimRQItem> items;
};

struct SimFixture {
  std::vector<SimProject> projects;
  SimRenderQueue render_queue;
};

// Throws std::runtime_error naming the fault when the text is not a fixture.
SimFixture parseFixture(const std::string& json_text);

// A composition's picture: straight (not premultiplied) sRGB colour and alpha at normalised
// position (u, v), u to the right, v down, both 0-1, at time t seconds. The left quarter is
// transparent, the next quarter half transparent, the right half opaque; the colours are smooth
// and move with time.
struct StraightRgba {
  float r, g, b, a;
};
StraightRgba compPatternAt(double u, double v, double t);

float srgbToLinear(float c);

}  // namespace quorvel::aegp::sim

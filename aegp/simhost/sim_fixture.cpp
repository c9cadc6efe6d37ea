/*
 * Turns fixture text into the plain structs the simulated host serves from, and computes the
 * picture its compositions render. parseFixture walks the projects and then the render queue,
 * handing project items to readItem, which keeps the struct defaults for whatever the text omits.
 * A fault ends in std::runtime_error, whether a check here or the JSON library found it. The two
 * picture functions keep no state, so the same position and time give the same colour.
 */
#include "simhost/sim_fixture.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>

namespace quorvel::aegp::sim {
namespace {

using Json = nlohmann::json;

// T follows the fallback unless it is spelled out, so a fallback of 0 reads an int. An explicit
// null counts as absent; a value of the wrong type throws a Json exception, which parseFixture
// turns into its own error.
template <class T>
T valueOr(const Json& object, const char* key, T fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// An absent key leaves both outputs as they were, such as 1/30 for a frame duration. Null is
// refused here, unlike in valueOr. [45, 30] gives value 45 and scale 30, which is 1.5 seconds.
void readTime(const Json& object, const char* key, int32_t& value, uint32_t& scale) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_array() || it->size() != 2) throw std::runtime_error(std::string(key) + " must be [value, scale]");
  value = (*it)[0].get<int32_t>();
  scale = (*it)[1].get<uint32_t>();
}

SimItem readItem(const Json& j) {
  SimItem item;
  item.id = j.at("id").get<int32_t>();
  const std::string type = valueOr<std::string>(j, "type", "comp");
  if (type == "comp") {
    item.type = 2;
  } else if (type == "footage") {
    item.type = 4;
  } else if (type == "folder") {
    item.type = 1;
  } else {
    throw std::runtime_error("unknown item type " + type);
  }
  item.name = valueOr<std::string>(j, "name", "");
  if (auto it = j.find("name_units"); it != j.end()) item.name_units = it->get<std::vector<uint16_t>>();
  if (auto it = j.find("name_handle_size"); it != j.end()) item.name_handle_size = it->get<uint64_t>();
  item.name_lock_fails = valueOr(j, "name_lock_fails", false);
  item.width = valueOr(j, "width", 0);
  item.height = valueOr(j, "height", 0);
  readTime(j, "frame_duration", item.frame_duration_value, item.frame_duration_scale);
  readTime(j, "current_time", item.current_time_value, item.current_time_scale);
  item.current_time_fails = valueOr(j, "current_time_fails", false);
  if (auto it = j.find("bg_color"); it != j.end()) item.bg_color = it->get<std::array<double, 3>>();
  item.bg_color_fails = valueOr(j, "bg_color_fails", false);
  item.world_bits = valueOr(j, "world_bits", 8);
  item.base_addr_fails = valueOr(j, "base_addr_fails", false);
  item.noise = valueOr(j, "noise", 0.0f);
  return item;
}

}  // namespace

SimFixture parseFixture(const std::string& json_text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // the next check catches syntax errors too.
  Json root = Json::parse(json_text, nullptr, false);
  if (!root.is_object()) throw std::runtime_error("fixture is not a JSON object");
  SimFixture fixture;
  try {
    for (const Json& p : root.value("projects", Json::array())) {
      SimProject project;
      for (const Json& i : p.value("items", Json::array())) project.items.push_back(readItem(i));
      if (auto it = p.find("active_item_id"); it != p.end() && !it->is_null())
        project.active_item_id = it->get<int32_t>();
      if (auto it = p.find("most_recent_comp_id"); it != p.end() && !it->is_null()) {
        project.most_recent_comp_id = it->get<int32_t>();
      }
      fixture.projects.push_back(std::move(project));
    }
    const Json rq = root.value("render_queue", Json::object());
    fixture.render_queue.state = valueOr(rq, "state", 0);
    fixture.render_queue.state_fails = valueOr(rq, "state_fails", false);
    fixture.render_queue.count_fails = valueOr(rq, "count_fails", false);
    for (const Json& r : rq.value("items", Json::array())) {
      SimRQItem item;
      if (auto it = r.find("comp_id"); it != r.end() && !it->is_null()) item.comp_id = it->get<int32_t>();
      item.status = valueOr(r, "status", 2);
      item.fetch_fails = valueOr(r, "fetch_fails", false);
      for (const Json& path : r.value("output_paths", Json::array())) {
        SimOutputModule module;
        // Null is tested first because get<std::string> would throw on it; an empty string is kept
        // as an ordinary path.
        if (path.is_null()) {
          module.fetch_fails = true;
        } else {
          module.path = path.get<std::string>();
        }
        item.output_modules.push_back(std::move(module));
      }
      fixture.render_queue.items.push_back(std::move(item));
    }
  } catch (const Json::exception& e) {
    throw std::runtime_error(std::string("fixture: ") + e.what());
  }
  return fixture;
}

StraightRgba compPatternAt(double u, double v, double t) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  StraightRgba p;
  p.a = u < 0.25 ? 0.0f : (u < 0.5 ? 0.5f : 1.0f);
  // Red stays within 0.1-0.9 and green within 0.2-0.8, so neither clips. At a fixed position red
  // repeats every 10 seconds (0.1 turns a second) and blue every 20.
  p.r = static_cast<float>(0.5 + 0.4 * std::sin(two_pi * (u + 0.1 * t)));
  p.g = static_cast<float>(0.2 + 0.6 * v);
  p.b = static_cast<float>(0.5 + 0.4 * std::cos(two_pi * (0.5 * u + 0.3 * v + 0.05 * t)));
  return p;
}

// Dark values take the straight segment of the sRGB curve and the rest the power curve; 0.5 comes
// out near 0.214.
float srgbToLinear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

}  // namespace quorvel::aegp::sim

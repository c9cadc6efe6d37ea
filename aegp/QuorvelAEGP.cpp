// QuorvelAEGP: an After Effects general plug-in serving a token-protected HTTP/1.1 interface on
// 127.0.0.1 (/health, /capture-frame, /render-queue) and publishing its port and token in
// ~/.quorvel/ae-aegp.json.
//
// Two threads meet here. The host's main thread runs EntryPointFunc, IdleHook and DeathHook and
// is the only thread that calls the host. The server thread accepts one connection at a time,
// parses and authorises the request, and hands host work to the main thread as a MainThreadTask
// on g_task_queue, then waits for it with a time-out. They share only the queue (g_queue_mtx),
// each task's own mutex and condition, and the atomics g_initialized and g_shutting_down.
//
// The plug-in never lets an error reach the host and logs nothing: every request gets an HTTP
// status and a JSON body.

#include "host/aegp_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <turbojpeg.h>

#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kVersion = "1.0.0";
constexpr uint16_t kDefaultPort = 43115;
constexpr size_t kMaxHeaderBytes = 16384;
constexpr uint64_t kMaxBodyBytes = 65536;
constexpr auto kRequestDeadline = std::chrono::seconds(2);

// Runs its action when the scope ends, on every path, unless dismissed.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ~ScopeExit() {
    if (active_) action_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void dismiss() { active_ = false; }

 private:
  F action_;
  bool active_ = true;
};

struct AcquiredSuiteRecord {
  const char* name;
  A_long version;
};

// The thirteen suites in acquisition order, each null when the host did not give it.
struct FrozenSuites {
  const AEGP_RegisterSuite6* register_suite = nullptr;
  const AEGP_CommandSuite1* command_suite = nullptr;
  const AEGP_UtilitySuite13* utility_suite = nullptr;
  const AEGP_MemorySuite1* memory_suite = nullptr;
  const AEGP_ProjSuite9* proj_suite = nullptr;
  const AEGP_ItemSuite14* item_suite = nullptr;
  const AEGP_CompSuite21* comp_suite = nullptr;
  const AEGP_WorldSuite3* world_suite = nullptr;
  const AEGP_RenderOptionsSuite4* render_options_suite = nullptr;
  const AEGP_RenderSuite8* render_suite = nullptr;
  const AEGP_RQItemSuite5* rq_item_suite = nullptr;
  const AEGP_OutputModuleSuite4* output_module_suite = nullptr;
  const AEGP_RenderQueueSuite1* render_queue_suite = nullptr;
  std::vector<AcquiredSuiteRecord> acquired;  // one per suite actually acquired, in order
};

// Shared by the waiting server thread and the queue; freed when both let go. Whatever the work
// reads or fills must live in state the work itself owns, because a waiter that times out
// returns while a task that has started runs to its end.
struct MainThreadTask {
  std::function<void()> fn;
  std::mutex mutex;
  std::condition_variable condition;
  std::atomic<bool> cancelled{false};
  bool done = false;  // guarded by mutex: the task has run or been skipped
  bool ran = false;   // guarded by mutex: the work was called
};

enum class DispatchResult { Ran = 0, TimedOut = 1, ShuttingDown = 2 };

std::atomic<bool> g_initialized{false};
std::atomic<bool> g_shutting_down{false};
SPBasicSuite* g_basicP = nullptr;
AEGP_PluginID g_plugin_id = 0;
FrozenSuites g_suites;
A_Err (*g_cause_idle_fn)(void) = nullptr;

std::mutex g_queue_mtx;
std::deque<std::shared_ptr<MainThreadTask>> g_task_queue;  // guarded by g_queue_mtx

int g_wake_pipe[2] = {-1, -1};
std::atomic<int> g_listen_fd{-1};
uint16_t g_bound_port = 0;
std::string g_session_token;
std::vector<std::string> g_capabilities;
std::string g_discovery_path;
std::thread g_server_thread;

bool shuttingDown() { return g_shutting_down.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------------
// Suites

struct SuiteSlot {
  const char* name;
  A_long version;
  const void** slot;
};

std::vector<SuiteSlot> suiteSlots(FrozenSuites& s) {
  auto as = [](auto& member) { return reinterpret_cast<const void**>(&member); };
  return {
      {kAEGPRegisterSuite, kAEGPRegisterSuiteVersion, as(s.register_suite)},
      {kAEGPCommandSuite, kAEGPCommandSuiteVersion, as(s.command_suite)},
      {kAEGPUtilitySuite, kAEGPUtilitySuiteVersion, as(s.utility_suite)},
      {kAEGPMemorySuite, kAEGPMemorySuiteVersion, as(s.memory_suite)},
      {kAEGPProjSuite, kAEGPProjSuiteVersion, as(s.proj_suite)},
      {kAEGPItemSuite, kAEGPItemSuiteVersion, as(s.item_suite)},
      {kAEGPCompSuite, kAEGPCompSuiteVersion, as(s.comp_suite)},
      {kAEGPWorldSuite, kAEGPWorldSuiteVersion, as(s.world_suite)},
      {kAEGPRenderOptionsSuite, kAEGPRenderOptionsSuiteVersion, as(s.render_options_suite)},
      {kAEGPRenderSuite, kAEGPRenderSuiteVersion, as(s.render_suite)},
      {kAEGPRQItemSuite, kAEGPRQItemSuiteVersion, as(s.rq_item_suite)},
      {kAEGPOutputModuleSuite, kAEGPOutputModuleSuiteVersion, as(s.output_module_suite)},
      {kAEGPRenderQueueSuite, kAEGPRenderQueueSuiteVersion, as(s.render_queue_suite)},
  };
}

void acquireSuites() {
  for (const SuiteSlot& s : suiteSlots(g_suites)) {
    const void* suite = nullptr;
    if (g_basicP->AcquireSuite(s.name, s.version, &suite) == A_Err_NONE && suite != nullptr) {
      *s.slot = suite;
      g_suites.acquired.push_back({s.name, s.version});
    }
  }
}

void releaseSuites() {
  for (auto it = g_suites.acquired.rbegin(); it != g_suites.acquired.rend(); ++it) {
    g_basicP->ReleaseSuite(it->name, it->version);
  }
  g_suites = FrozenSuites{};
}

std::vector<std::string> capabilitiesFromSuites(const FrozenSuites& s) {
  std::vector<std::string> caps;
  if (s.proj_suite && s.item_suite && s.comp_suite && s.world_suite && s.render_options_suite && s.render_suite) {
    caps.emplace_back("fast_frame_capture");
  }
  if (s.rq_item_suite && s.output_module_suite && s.memory_suite && s.item_suite && s.comp_suite) {
    caps.emplace_back("rq_telemetry");
  }
  return caps;
}

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD so the text stays valid.
std::string utf16ToUtf8(const A_UTF16Char* units, size_t count) {
  std::string out;
  out.reserve(count);
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// Main thread. The text of a host UTF-16 handle up to its first zero unit; the handle is always
// freed; any failure gives the empty text.
std::string copyAndFreeUtf16MemHandle(AEGP_MemHandle handle) {
  const AEGP_MemorySuite1* mem = g_suites.memory_suite;
  if (mem == nullptr) return {};
  ScopeExit freeHandle([&] { mem->AEGP_FreeMemHandle(handle); });
  AEGP_MemSize size = 0;
  if (mem->AEGP_GetMemHandleSize(handle, &size) != A_Err_NONE) return {};
  void* data = nullptr;
  if (mem->AEGP_LockMemHandle(handle, &data) != A_Err_NONE) return {};
  // A lock that succeeded is undone even when it gave no pointer.
  ScopeExit unlock([&] { mem->AEGP_UnlockMemHandle(handle); });
  if (data == nullptr || size < 2) return {};
  const auto* units = static_cast<const A_UTF16Char*>(data);
  const size_t limit = static_cast<size_t>(size / 2);
  size_t n = 0;
  while (n < limit && units[n] != 0) ++n;
  return utf16ToUtf8(units, n);
}

// ---------------------------------------------------------------------------------------------
// Main-thread task queue

// Server thread only. Runs work on the host's main thread and waits up to timeout_ms for it.
DispatchResult dispatchToMainThread(std::function<void()> work, int timeout_ms) {
  if (shuttingDown()) return DispatchResult::ShuttingDown;
  auto task = std::make_shared<MainThreadTask>();
  task->fn = std::move(work);
  {
    std::lock_guard<std::mutex> lock(g_queue_mtx);
    if (shuttingDown()) return DispatchResult::ShuttingDown;
    g_task_queue.push_back(task);
  }
  if (g_cause_idle_fn != nullptr) g_cause_idle_fn();

  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(task->mutex);
  task->condition.wait_until(lock, deadline, [&] { return task->done || shuttingDown(); });
  // A task the death hook skipped is done without having run: that is a shutdown, not a result.
  if (task->done && task->ran) return DispatchResult::Ran;
  task->cancelled.store(true);
  return shuttingDown() ? DispatchResult::ShuttingDown : DispatchResult::TimedOut;
}

void finishTask(MainThreadTask& task, bool ran) {
  {
    std::lock_guard<std::mutex> lock(task.mutex);
    task.ran = ran;
    task.done = true;
  }
  task.condition.notify_all();
}

std::deque<std::shared_ptr<MainThreadTask>> takeQueuedTasks() {
  std::deque<std::shared_ptr<MainThreadTask>> tasks;
  std::lock_guard<std::mutex> lock(g_queue_mtx);
  tasks.swap(g_task_queue);
  return tasks;
}

A_Err IdleHook(AEGP_GlobalRefcon, AEGP_IdleRefcon, A_long* max_sleep_ticks) {
  auto tasks = takeQueuedTasks();
  if (tasks.empty()) {
    // Idle often enough that a task queued without a wake-up still runs within about 0.1 s.
    if (max_sleep_ticks != nullptr && *max_sleep_ticks > 6) *max_sleep_ticks = 6;
    return A_Err_NONE;
  }
  for (const auto& task : tasks) {
    const bool run = !task->cancelled.load() && !shuttingDown();
    if (run) {
      try {
        task->fn();
      } catch (...) {
        // A throwing task counts as run; its waiter reads the status it preset.
      }
    }
    finishTask(*task, run);
  }
  if (max_sleep_ticks != nullptr) *max_sleep_ticks = 1;
  return A_Err_NONE;
}

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string trimAscii(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

bool constantTimeEquals(const std::string& presented, const std::string& expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

std::string serializeJsonObject(const Json& object) {
  try {
    return object.dump();
  } catch (...) {
    return "{\"ok\":false,\"error\":\"JSON serialization failed\"}";
  }
}

const char* arch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

// ---------------------------------------------------------------------------------------------
// Responses

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void sendHttpJsonResponse(int fd, int status, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                     "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  sendAll(fd, head + body);
}

void sendErrorJson(int fd, int status, const std::string& message) {
  std::string body;
  try {
    body = Json{{"ok", false}, {"error", message}}.dump();
  } catch (...) {
    // The message was not valid UTF-8.
    body = Json{{"ok", false}, {"error", "Internal error"}}.dump();
  }
  sendHttpJsonResponse(fd, status, body);
}

// ---------------------------------------------------------------------------------------------
// Endpoints

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

void handleHealthRequest(int fd) {
  Json body = {{"ok", true},
               {"engine", "quorvel-aegp"},
               {"version", kVersion},
               {"arch", arch()},
               {"capabilities", g_capabilities}};
  sendHttpJsonResponse(fd, 200, serializeJsonObject(body));
}

std::string errCode(const char* call, A_Err err) {
  return std::string(call) + " failed (err=" + std::to_string(err) + ")";
}

// ----- /capture-frame

struct CaptureRequest {
  std::optional<int64_t> comp_id;
  std::optional<double> time_sec;
  int max_dimension = 1024;
  double quality = 0.85;
  int resolution_factor = 1;
};

// Filled on the main thread, read by the server thread once the task is done.
struct CapturedPixels {
  bool ok = false;
  int status = 500;
  std::string error;
  int32_t width = 0;
  int32_t height = 0;
  int downsample = 1;
  std::vector<uint8_t> rgba;  // width × height × 4, rows top to bottom, R G B A, A = 255
};

struct EncodedJpeg {
  bool ok = false;
  std::string error;
  int width = 0;
  int height = 0;
  size_t bytes = 0;
  std::string base64;
};

double roundHalfAway(double x) { return std::round(x); }

// A number's integer part by truncation toward zero, saturated to 64 bits; none for a non-number.
std::optional<int64_t> integerPart(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The body's keys in order; the first failure is the 400 message.
std::optional<std::string> parseCaptureRequest(const std::string& body, CaptureRequest& out) {
  if (body.empty()) return std::nullopt;
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return "Request body must be a JSON object";
  auto field = [&j](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* v = field("comp_id")) {
    const auto id = integerPart(*v);
    if (!id || *id < 1) return "comp_id must be a positive integer";
    out.comp_id = *id;
  }
  if (const Json* v = field("time_sec")) {
    if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0) {
      return "time_sec must be a finite non-negative number";
    }
    out.time_sec = v->get<double>();
  }
  if (const Json* v = field("max_dimension")) {
    const auto m = integerPart(*v);
    if (!m || *m < 1) return "max_dimension must be a positive integer";
    out.max_dimension = static_cast<int>(std::clamp<int64_t>(*m, 64, 4096));
  }
  if (const Json* v = field("quality")) {
    const double q = v->is_number() ? v->get<double>() : std::nan("");
    if (!std::isfinite(q) || q <= 0 || q > 100) return "quality must be a number in (0, 1] or (1, 100]";
    out.quality = std::clamp(q > 1 ? q / 100.0 : q, 0.1, 1.0);
  }
  if (const Json* v = field("resolution_factor")) {
    const auto f = integerPart(*v);
    if (!f || *f < 1) return "resolution_factor must be a positive integer";
    out.resolution_factor = static_cast<int>(std::clamp<int64_t>(*f, 1, 16));
  }
  return std::nullopt;
}

uint8_t colourByte(double c) {
  if (!(std::isfinite(c) && c > 0)) return 0;
  if (c >= 1) return 255;
  return static_cast<uint8_t>(roundHalfAway(c * 255.0));
}

struct Background {
  uint8_t r = 0, g = 0, b = 0;
  bool black() const { return r == 0 && g == 0 && b == 0; }
};

inline uint8_t over8(uint8_t c, uint8_t a, uint8_t bg) {
  if (bg == 0 || a == 255) return c;
  return static_cast<uint8_t>(std::min(255, c + ((255 - a) * bg + 127) / 255));
}

void convert8(const uint8_t* base, size_t row_bytes, int w, int h, Background bg, uint8_t* out) {
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const AEGP_Pixel8*>(base + static_cast<size_t>(y) * row_bytes);
    uint8_t* o = out + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, o += 4) {
      o[0] = over8(px[x].red, px[x].alpha, bg.r);
      o[1] = over8(px[x].green, px[x].alpha, bg.g);
      o[2] = over8(px[x].blue, px[x].alpha, bg.b);
      o[3] = 255;
    }
  }
}

inline uint8_t from16(uint16_t v) { return static_cast<uint8_t>((std::min<uint32_t>(v, 32768) * 255 + 16384) >> 15); }

void convert16(const uint8_t* base, size_t row_bytes, int w, int h, Background bg, uint8_t* out) {
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const AEGP_Pixel16*>(base + static_cast<size_t>(y) * row_bytes);
    uint8_t* o = out + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, o += 4) {
      const uint8_t a = from16(px[x].alpha);
      o[0] = over8(from16(px[x].red), a, bg.r);
      o[1] = over8(from16(px[x].green), a, bg.g);
      o[2] = over8(from16(px[x].blue), a, bg.b);
      o[3] = 255;
    }
  }
}

inline bool positiveFinite(float v) { return std::isfinite(v) && v > 0.0f; }

float byteToLinear(uint8_t byte) {
  const float x = static_cast<float>(byte) / 255.0f;
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

inline uint8_t linearToByte(float value) {
  if (value >= 1.0f) return 255;
  if (!positiveFinite(value)) return 0;
  const float v = value <= 0.0031308f ? value * 12.92f : 1.055f * std::pow(value, 1.0f / 2.4f) - 0.055f;
  if (v >= 1.0f) return 255;
  if (!(v > 0.0f)) return 0;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

void convert32(const uint8_t* base, size_t row_bytes, int w, int h, Background bg, uint8_t* out) {
  const bool black = bg.black();
  const float lr = byteToLinear(bg.r), lg = byteToLinear(bg.g), lb = byteToLinear(bg.b);
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const AEGP_PixelFloat*>(base + static_cast<size_t>(y) * row_bytes);
    uint8_t* o = out + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, o += 4) {
      const float a = px[x].alpha;
      const float k = positiveFinite(a) ? 1.0f - std::min(a, 1.0f) : 1.0f;
      const float r = positiveFinite(px[x].red) ? px[x].red : 0.0f;
      const float g = positiveFinite(px[x].green) ? px[x].green : 0.0f;
      const float b = positiveFinite(px[x].blue) ? px[x].blue : 0.0f;
      o[0] = linearToByte(black ? r : r + lr * k);
      o[1] = linearToByte(black ? g : g + lg * k);
      o[2] = linearToByte(black ? b : b + lb * k);
      o[3] = 255;
    }
  }
}

// Main thread. The composition asked for (or the active one), rendered at the request's time.
CapturedPixels captureFramePixelsOnMainThread(std::optional<int64_t> comp_id, std::optional<double> time_sec,
                                              int max_dimension, int resolution_factor) {
  CapturedPixels out;
  auto fail = [&out](int status, std::string message) {
    out.status = status;
    out.error = std::move(message);
    return out;
  };
  const FrozenSuites& s = g_suites;
  if (!(s.proj_suite && s.item_suite && s.comp_suite && s.world_suite && s.render_options_suite && s.render_suite)) {
    return fail(501, "fast_frame_capture capability unavailable on this After Effects host");
  }

  AEGP_ItemH item = nullptr;
  if (comp_id) {
    A_long projects = 0;
    if (s.proj_suite->AEGP_GetNumProjects(&projects) != A_Err_NONE || projects == 0) {
      return fail(404, "No open After Effects project");
    }
    AEGP_ProjectH project = nullptr;
    if (s.proj_suite->AEGP_GetProjectByIndex(0, &project) != A_Err_NONE || project == nullptr) {
      return fail(404, "Unable to access open After Effects project");
    }
    AEGP_ItemH candidate = nullptr;
    if (s.item_suite->AEGP_GetFirstProjItem(project, &candidate) != A_Err_NONE) candidate = nullptr;
    while (candidate != nullptr) {
      A_long id = 0;
      AEGP_ItemType type = AEGP_ItemType_NONE;
      AEGP_CompH comp = nullptr;
      // Widened, so an id beyond 32 bits never matches a wrapped one.
      if (s.item_suite->AEGP_GetItemID(candidate, &id) == A_Err_NONE && static_cast<int64_t>(id) == *comp_id &&
          s.item_suite->AEGP_GetItemType(candidate, &type) == A_Err_NONE && type == AEGP_ItemType_COMP &&
          s.comp_suite->AEGP_GetCompFromItem(candidate, &comp) == A_Err_NONE && comp != nullptr) {
        item = candidate;
        break;
      }
      AEGP_ItemH next = nullptr;
      if (s.item_suite->AEGP_GetNextProjItem(project, candidate, &next) != A_Err_NONE) next = nullptr;
      candidate = next;
    }
    if (item == nullptr) return fail(404, "Composition not found for comp_id=" + std::to_string(*comp_id));
  } else {
    AEGP_ItemH active = nullptr;
    AEGP_ItemType type = AEGP_ItemType_NONE;
    AEGP_CompH comp = nullptr;
    if (s.item_suite->AEGP_GetActiveItem(&active) == A_Err_NONE && active != nullptr &&
        s.item_suite->AEGP_GetItemType(active, &type) == A_Err_NONE && type == AEGP_ItemType_COMP &&
        s.comp_suite->AEGP_GetCompFromItem(active, &comp) == A_Err_NONE && comp != nullptr) {
      item = active;
    } else {
      AEGP_CompH recent = nullptr;
      AEGP_ItemH recent_item = nullptr;
      if (s.comp_suite->AEGP_GetMostRecentlyUsedComp(&recent) == A_Err_NONE && recent != nullptr &&
          s.comp_suite->AEGP_GetItemFromComp(recent, &recent_item) == A_Err_NONE && recent_item != nullptr) {
        item = recent_item;
      }
    }
    if (item == nullptr) return fail(404, "No active composition");
  }

  A_long width = 0, height = 0;
  if (s.item_suite->AEGP_GetItemDimensions(item, &width, &height) != A_Err_NONE || width < 1 || height < 1) {
    return fail(500, "Failed to query composition dimensions");
  }

  A_Time time{0, 60000};
  if (time_sec) {
    const double t = *time_sec;
    if (t > 0) {
      time.scale = t > 30000 ? 1000 : 60000;
      time.value = static_cast<A_long>(std::clamp(roundHalfAway(t * time.scale), 0.0, 2147483647.0));
    }
  } else {
    A_Time current{0, 1};
    if (s.item_suite->AEGP_GetItemCurrentTime(item, &current) == A_Err_NONE && current.scale != 0) time = current;
  }

  AEGP_CompH comp = nullptr;
  A_Time frame_duration{0, 1};
  AEGP_ColorVal colour{1.0, 0.0, 0.0, 0.0};
  if (s.comp_suite->AEGP_GetCompFromItem(item, &comp) == A_Err_NONE && comp != nullptr) {
    s.comp_suite->AEGP_GetCompFrameDuration(comp, &frame_duration);
    if (s.comp_suite->AEGP_GetCompBGColor(comp, &colour) != A_Err_NONE) colour = {1.0, 0.0, 0.0, 0.0};
  }
  const Background bg{colourByte(colour.red), colourByte(colour.green), colourByte(colour.blue)};

  AEGP_RenderOptionsH options = nullptr;
  const A_Err new_err = s.render_options_suite->AEGP_NewFromItem(g_plugin_id, item, &options);
  if (new_err != A_Err_NONE || options == nullptr) return fail(500, errCode("AEGP_NewFromItem", new_err));
  ScopeExit disposeOptions([&] { s.render_options_suite->AEGP_Dispose(options); });
  s.render_options_suite->AEGP_SetTime(options, time);
  if (frame_duration.scale != 0 && frame_duration.value >= 1) {
    s.render_options_suite->AEGP_SetTimeStep(options, frame_duration);
  }
  s.render_options_suite->AEGP_SetFieldRender(options, AEGP_FieldRender_WHOLE_FRAME);
  s.render_options_suite->AEGP_SetWorldType(options, AEGP_WorldType_8);
  s.render_options_suite->AEGP_SetChannelOrder(options, AEGP_ChannelOrder_ARGB);
  s.render_options_suite->AEGP_SetMatteMode(options, AEGP_MatteMode_PREMUL_BLACK);

  // Ask the host for a reduced render so large compositions are small before conversion.
  const A_long largest = std::max(width, height);
  int factor = 1;
  if (max_dimension >= 1 && largest > max_dimension) {
    factor = std::clamp(static_cast<int>(std::floor(static_cast<double>(largest) / max_dimension + 0.25)), 1, 16);
  }
  if (resolution_factor > 1) factor = std::min(std::max(resolution_factor, factor), 16);
  s.render_options_suite->AEGP_SetDownsampleFactor(options, static_cast<A_short>(factor), static_cast<A_short>(factor));
  out.downsample = factor;

  AEGP_FrameReceiptH receipt = nullptr;
  const A_Err render_err = s.render_suite->AEGP_RenderAndCheckoutFrame(options, nullptr, nullptr, &receipt);
  if (render_err != A_Err_NONE || receipt == nullptr) {
    return fail(500, errCode("AEGP_RenderAndCheckoutFrame", render_err));
  }
  ScopeExit checkin([&] { s.render_suite->AEGP_CheckinFrame(receipt); });
  AEGP_WorldH world = nullptr;
  const A_Err world_err = s.render_suite->AEGP_GetReceiptWorld(receipt, &world);
  if (world_err != A_Err_NONE || world == nullptr) return fail(500, errCode("AEGP_GetReceiptWorld", world_err));

  A_long ww = 0, wh = 0;
  A_u_long row_bytes = 0;
  AEGP_WorldType type = AEGP_WorldType_NONE;
  if (s.world_suite->AEGP_GetSize(world, &ww, &wh) != A_Err_NONE ||
      s.world_suite->AEGP_GetRowBytes(world, &row_bytes) != A_Err_NONE ||
      s.world_suite->AEGP_GetType(world, &type) != A_Err_NONE || ww < 1 || wh < 1) {
    return fail(500, "Failed to inspect rendered AEGP_WorldH");
  }
  const size_t pixel_size = type == AEGP_WorldType_32 ? 16 : type == AEGP_WorldType_16 ? 8 : 4;
  // Rows shorter than the pixels they claim would be read past their end.
  if (row_bytes < static_cast<size_t>(ww) * pixel_size) return fail(500, "Failed to inspect rendered AEGP_WorldH");

  out.width = ww;
  out.height = wh;
  out.rgba.resize(static_cast<size_t>(ww) * static_cast<size_t>(wh) * 4);
  A_Err base_err = A_Err_NONE;
  if (type == AEGP_WorldType_8) {
    AEGP_Pixel8* base = nullptr;
    base_err = s.world_suite->AEGP_GetBaseAddr8(world, &base);
    if (base_err != A_Err_NONE || base == nullptr) return fail(500, errCode("AEGP_GetBaseAddr8", base_err));
    convert8(reinterpret_cast<const uint8_t*>(base), row_bytes, ww, wh, bg, out.rgba.data());
  } else if (type == AEGP_WorldType_16) {
    AEGP_Pixel16* base = nullptr;
    base_err = s.world_suite->AEGP_GetBaseAddr16(world, &base);
    if (base_err != A_Err_NONE || base == nullptr) return fail(500, errCode("AEGP_GetBaseAddr16", base_err));
    convert16(reinterpret_cast<const uint8_t*>(base), row_bytes, ww, wh, bg, out.rgba.data());
  } else if (type == AEGP_WorldType_32) {
    AEGP_PixelFloat* base = nullptr;
    base_err = s.world_suite->AEGP_GetBaseAddr32(world, &base);
    if (base_err != A_Err_NONE || base == nullptr) return fail(500, errCode("AEGP_GetBaseAddr32", base_err));
    convert32(reinterpret_cast<const uint8_t*>(base), row_bytes, ww, wh, bg, out.rgba.data());
  } else {
    out.rgba.clear();
    return fail(500, "Unsupported AEGP_WorldType=" + std::to_string(type));
  }
  out.ok = true;
  out.status = 200;
  return out;
}

// Lanczos-3 weights for resampling a line of `src` samples to `dst`, widened when reducing so
// every source sample contributes (no aliasing).
struct ResampleTaps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights for output i, concatenated
  std::vector<size_t> offset;
};

ResampleTaps resampleTaps(int src, int dst) {
  constexpr double kLobes = 3.0;
  const double scale = static_cast<double>(dst) / src;
  const double stretch = std::max(1.0, 1.0 / scale);
  const double support = kLobes * stretch;
  auto lanczos = [](double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= kLobes) return 0.0;
    const double px = std::numbers::pi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
  };
  ResampleTaps taps;
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) / scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(src - 1, static_cast<int>(std::ceil(centre + support)));
    taps.first.push_back(lo);
    taps.offset.push_back(taps.weights.size());
    double sum = 0;
    const size_t start = taps.weights.size();
    for (int j = lo; j <= hi; ++j) {
      const double w = lanczos((j + 0.5 - centre) / stretch);
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    for (size_t k = start; k < taps.weights.size(); ++k) taps.weights[k] = static_cast<float>(taps.weights[k] / sum);
    taps.count.push_back(hi - lo + 1);
  }
  return taps;
}

// RGBA (alpha ignored) to RGBX of the new size, separable Lanczos-3.
std::vector<uint8_t> resampleRgba(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh) {
  const ResampleTaps tx = resampleTaps(sw, dw);
  const ResampleTaps ty = resampleTaps(sh, dh);
  std::vector<float> mid(static_cast<size_t>(dw) * sh * 3);
  for (int y = 0; y < sh; ++y) {
    const uint8_t* row = src.data() + static_cast<size_t>(y) * sw * 4;
    float* m = mid.data() + static_cast<size_t>(y) * dw * 3;
    for (int x = 0; x < dw; ++x) {
      const float* w = tx.weights.data() + tx.offset[x];
      const uint8_t* p = row + static_cast<size_t>(tx.first[x]) * 4;
      float r = 0, g = 0, b = 0;
      for (int k = 0; k < tx.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      m[x * 3] = r;
      m[x * 3 + 1] = g;
      m[x * 3 + 2] = b;
    }
  }
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
  std::vector<float> acc(static_cast<size_t>(dw) * 3);
  for (int y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + ty.offset[y];
    float* a = acc.data();
    const size_t n = acc.size();
    for (int k = 0; k < ty.count[y]; ++k) {
      const float* m = mid.data() + static_cast<size_t>(ty.first[y] + k) * dw * 3;
      const float wk = w[k];
      for (size_t i = 0; i < n; ++i) a[i] += wk * m[i];
    }
    uint8_t* o = out.data() + static_cast<size_t>(y) * dw * 4;
    for (int x = 0; x < dw; ++x) {
      for (int c = 0; c < 3; ++c) o[x * 4 + c] = static_cast<uint8_t>(std::clamp(acc[x * 3 + c] + 0.5f, 0.0f, 255.0f));
      o[x * 4 + 3] = 255;
    }
  }
  return out;
}

std::string base64Encode(const unsigned char* data, size_t size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < size) {
    const uint32_t v = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Any thread. Downscales to the maximum dimension when larger, encodes a baseline JPEG at the
// quality (0.1-1) and gives it in base64.
EncodedJpeg encodeRgbaToJpegInRam(const CapturedPixels& pixels, int max_dimension, double quality) {
  EncodedJpeg out;
  int w = pixels.width, h = pixels.height;
  if (w < 1 || h < 1 || pixels.rgba.size() != static_cast<size_t>(w) * h * 4) {
    out.error = "No pixels to encode";
    return out;
  }
  const std::vector<uint8_t>* source = &pixels.rgba;
  std::vector<uint8_t> scaled;
  if (max_dimension >= 1 && (w > max_dimension || h > max_dimension)) {
    const double s = static_cast<double>(max_dimension) / std::max(w, h);
    const int nw = std::max(1, static_cast<int>(roundHalfAway(s * w)));
    const int nh = std::max(1, static_cast<int>(roundHalfAway(s * h)));
    scaled = resampleRgba(pixels.rgba, w, h, nw, nh);
    source = &scaled;
    w = nw;
    h = nh;
  }
  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) {
    out.error = "Failed to create the JPEG encoder";
    return out;
  }
  ScopeExit destroyEncoder([&] { tjDestroy(encoder); });
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  ScopeExit freeJpeg([&] { tjFree(jpeg); });
  const int q = std::clamp(static_cast<int>(roundHalfAway(quality * 100.0)), 1, 100);
  if (tjCompress2(encoder, source->data(), w, w * 4, h, TJPF_RGBX, &jpeg, &jpeg_size, TJSAMP_420, q, 0) != 0) {
    out.error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(encoder);
    return out;
  }
  out.base64 = base64Encode(jpeg, jpeg_size);
  out.ok = true;
  out.width = w;
  out.height = h;
  out.bytes = jpeg_size;
  return out;
}

void handleCaptureFrameRequest(int fd, const HttpRequest& request) {
  const auto start = SteadyClock::now();
  CaptureRequest params;
  if (auto problem = parseCaptureRequest(request.body, params)) return sendErrorJson(fd, 400, *problem);

  auto captured = std::make_shared<CapturedPixels>();
  const DispatchResult result = dispatchToMainThread(
      [captured, params] {
        *captured = captureFramePixelsOnMainThread(params.comp_id, params.time_sec, params.max_dimension,
                                                   params.resolution_factor);
      },
      15000);
  if (result == DispatchResult::TimedOut) return sendErrorJson(fd, 504, "Timed out waiting for After Effects main thread");
  if (result == DispatchResult::ShuttingDown) return sendErrorJson(fd, 503, "After Effects is shutting down");
  if (!captured->ok) {
    return sendErrorJson(fd, captured->status, captured->error.empty() ? "Frame capture failed" : captured->error);
  }
  const EncodedJpeg jpeg = encodeRgbaToJpegInRam(*captured, params.max_dimension, params.quality);
  if (!jpeg.ok) return sendErrorJson(fd, 500, jpeg.error.empty() ? "JPEG encoding failed" : jpeg.error);
  const double elapsed_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  sendHttpJsonResponse(fd, 200,
                       serializeJsonObject(Json{{"ok", true},
                                                {"width", jpeg.width},
                                                {"height", jpeg.height},
                                                {"mime_type", "image/jpeg"},
                                                {"image_base64", jpeg.base64},
                                                {"bytes", jpeg.bytes},
                                                {"elapsed_ms", std::round(elapsed_ms * 100.0) / 100.0}}));
}

// ----- /render-queue

struct RenderQueueReply {
  int status = 500;
  std::string body = "{\"ok\":false,\"error\":\"Render queue query failed\"}";
};

const char* queueStateName(AEGP_RenderQueueState state) {
  switch (state) {
    case AEGP_RenderQueueState_STOPPED: return "stopped";
    case AEGP_RenderQueueState_PAUSED: return "paused";
    case AEGP_RenderQueueState_RENDERING: return "rendering";
    default: return "unknown";
  }
}

const char* itemStatusName(AEGP_RenderItemStatus status) {
  switch (status) {
    case AEGP_RenderItemStatus_WILL_CONTINUE: return "will_continue";
    case AEGP_RenderItemStatus_NEEDS_OUTPUT: return "needs_output";
    case AEGP_RenderItemStatus_UNQUEUED: return "unqueued";
    case AEGP_RenderItemStatus_QUEUED: return "queued";
    case AEGP_RenderItemStatus_RENDERING: return "rendering";
    case AEGP_RenderItemStatus_USER_STOPPED: return "user_stopped";
    case AEGP_RenderItemStatus_ERR_STOPPED: return "err_stopped";
    case AEGP_RenderItemStatus_DONE: return "done";
    default: return "none";
  }
}

// Main thread. The whole reply: status and JSON text.
RenderQueueReply renderQueueOnMainThread() {
  RenderQueueReply reply;
  const FrozenSuites& s = g_suites;
  if (!(s.rq_item_suite && s.output_module_suite && s.memory_suite && s.item_suite && s.comp_suite)) {
    reply.status = 501;
    reply.body = serializeJsonObject(
        Json{{"ok", false}, {"error", "rq_telemetry capability unavailable on this After Effects host"}});
    return reply;
  }
  const char* state = "unknown";
  AEGP_RenderQueueState queue_state = -1;
  if (s.render_queue_suite != nullptr && s.render_queue_suite->AEGP_GetRenderState(&queue_state) == A_Err_NONE) {
    state = queueStateName(queue_state);
  }
  A_long count = 0;
  if (const A_Err err = s.rq_item_suite->AEGP_GetNumRQItems(&count); err != A_Err_NONE) {
    reply.status = 500;
    reply.body = serializeJsonObject(Json{{"ok", false}, {"error", errCode("AEGP_GetNumRQItems", err)}});
    return reply;
  }
  Json items = Json::array();
  for (A_long i = 0; i < count; ++i) {
    AEGP_RQItemRefH rq = nullptr;
    if (s.rq_item_suite->AEGP_GetRQItemByIndex(i, &rq) != A_Err_NONE || rq == nullptr) continue;
    AEGP_RenderItemStatus status = AEGP_RenderItemStatus_NONE;
    s.rq_item_suite->AEGP_GetRenderState(rq, &status);

    std::string comp_name;
    AEGP_CompH comp = nullptr;
    AEGP_ItemH comp_item = nullptr;
    AEGP_MemHandle name = nullptr;
    if (s.rq_item_suite->AEGP_GetCompFromRQItem(rq, &comp) == A_Err_NONE && comp != nullptr &&
        s.comp_suite->AEGP_GetItemFromComp(comp, &comp_item) == A_Err_NONE && comp_item != nullptr &&
        s.item_suite->AEGP_GetItemName(g_plugin_id, comp_item, &name) == A_Err_NONE && name != nullptr) {
      comp_name = copyAndFreeUtf16MemHandle(name);
    }

    Json paths = Json::array();
    A_long modules = 0;
    if (s.rq_item_suite->AEGP_GetNumOutputModulesForRQItem(rq, &modules) != A_Err_NONE) modules = 0;
    for (A_long m = 0; m < modules; ++m) {
      AEGP_OutputModuleRefH module = nullptr;
      if (s.output_module_suite->AEGP_GetOutputModuleByIndex(rq, m, &module) != A_Err_NONE || module == nullptr) {
        continue;
      }
      AEGP_MemHandle path = nullptr;
      if (s.output_module_suite->AEGP_GetOutputFilePath(rq, module, &path) == A_Err_NONE && path != nullptr) {
        std::string text = copyAndFreeUtf16MemHandle(path);
        if (!text.empty()) paths.push_back(std::move(text));
      }
    }
    items.push_back(
        {{"index", i + 1}, {"comp_name", comp_name}, {"status", itemStatusName(status)}, {"output_paths", paths}});
  }
  reply.status = 200;
  reply.body = serializeJsonObject(Json{{"ok", true}, {"state", state}, {"num_items", count}, {"items", items}});
  return reply;
}

void handleRenderQueueRequest(int fd) {
  auto reply = std::make_shared<RenderQueueReply>();
  const DispatchResult result = dispatchToMainThread([reply] { *reply = renderQueueOnMainThread(); }, 5000);
  if (result == DispatchResult::TimedOut) return sendErrorJson(fd, 504, "Timed out waiting for After Effects main thread");
  if (result == DispatchResult::ShuttingDown) return sendErrorJson(fd, 503, "After Effects is shutting down");
  sendHttpJsonResponse(fd, reply->status, reply->body);
}

// ---------------------------------------------------------------------------------------------
// Request reading

// Waits for more bytes until the deadline; false means stop reading (deadline, peer closed,
// error, or the plug-in is stopping).
bool readSomeWithDeadline(int fd, std::string& buffer, SteadyClock::time_point deadline) {
  const auto now = SteadyClock::now();
  if (now >= deadline) return false;
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  int wait_ms = static_cast<int>(std::clamp<long long>(remaining, 1, 200));
  pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
  int r = ::poll(fds, 2, wait_ms);
  if (r < 0) return errno == EINTR;
  if (fds[1].revents & POLLIN) return false;
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return !shuttingDown();
}

bool parseContentLength(const std::string& text, uint64_t& length) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  length = value;
  return true;
}

void routeRequest(int fd, const HttpRequest& request) {
  if (request.headers.count("origin") != 0) {
    sendErrorJson(fd, 403, "Origin header is forbidden");
    return;
  }
  auto auth = request.headers.find("authorization");
  const bool authorised = auth != request.headers.end() && auth->second.size() > 7 &&
                          auth->second.compare(0, 7, "Bearer ") == 0 &&
                          constantTimeEquals(auth->second.substr(7), g_session_token);
  if (!authorised) {
    sendErrorJson(fd, 401, "Unauthorized");
    return;
  }
  if (request.path == "/health") {
    if (request.method != "GET") return sendErrorJson(fd, 405, "Method not allowed; expected GET");
    return handleHealthRequest(fd);
  }
  if (request.path == "/capture-frame") {
    if (request.method != "POST") return sendErrorJson(fd, 405, "Method not allowed; expected POST");
    return handleCaptureFrameRequest(fd, request);
  }
  if (request.path == "/render-queue") {
    if (request.method != "GET") return sendErrorJson(fd, 405, "Method not allowed; expected GET");
    return handleRenderQueueRequest(fd);
  }
  sendErrorJson(fd, 404, "Endpoint not found");
}

void handleClientConnection(int fd) {
  const auto deadline = SteadyClock::now() + kRequestDeadline;
  std::string buffer;
  buffer.reserve(2048);

  size_t header_end = std::string::npos;
  size_t searched = 0;
  for (;;) {
    header_end = buffer.find("\r\n\r\n", searched);
    if (header_end != std::string::npos) break;
    // The terminator may still arrive as long as it could start at or before the limit.
    if (buffer.size() > kMaxHeaderBytes + 3) return sendErrorJson(fd, 431, "Request headers too large");
    searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    if (!readSomeWithDeadline(fd, buffer, deadline)) return;
  }
  if (header_end > kMaxHeaderBytes) return sendErrorJson(fd, 431, "Request headers too large");

  const std::string head = buffer.substr(0, header_end);
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    size_t eol = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }

  HttpRequest request;
  const std::string& request_line = lines.front();
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return sendErrorJson(fd, 400, "Malformed HTTP request");
  request.method = request_line.substr(0, sp1);
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.path = target.substr(0, target.find('?'));

  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) return sendErrorJson(fd, 400, "Malformed HTTP request");
    std::string name = trimAscii(lines[i].substr(0, colon));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    request.headers[name] = trimAscii(lines[i].substr(colon + 1));
  }

  uint64_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    if (!parseContentLength(it->second, length)) return sendErrorJson(fd, 400, "Malformed HTTP request");
    if (length > kMaxBodyBytes) return sendErrorJson(fd, 413, "Request body too large");
  }
  const size_t body_start = header_end + 4;
  const size_t wanted = body_start + static_cast<size_t>(length);
  while (buffer.size() < wanted) {
    if (!readSomeWithDeadline(fd, buffer, deadline)) return;
  }
  request.body = buffer.substr(body_start, static_cast<size_t>(length));
  routeRequest(fd, request);
}

// ---------------------------------------------------------------------------------------------
// Server thread

bool peerIsLoopback(const sockaddr_in& peer) {
  return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

void serverThreadMain() {
  while (!shuttingDown()) {
    const int listen_fd = g_listen_fd.load();
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
    int r = ::poll(fds, 2, 500);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;

    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (shuttingDown()) return;
      continue;
    }
    ScopeExit closeConnection([fd] { ::close(fd); });
    if (peer_len < sizeof peer || !peerIsLoopback(peer)) continue;
    timeval two_seconds{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
    handleClientConnection(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// Listening socket, token, discovery file

uint16_t portFromEnvironment() {
  const char* text = std::getenv("QUORVEL_AE_AEGP_PORT");
  if (text == nullptr || *text == '\0') return kDefaultPort;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return kDefaultPort;
  const auto as_unsigned = static_cast<unsigned long long>(value);
  return as_unsigned < 65536 ? static_cast<uint16_t>(as_unsigned) : kDefaultPort;
}

bool bindLoopback(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The listening socket on 127.0.0.1, or -1. Sets g_bound_port.
int openListeningSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ScopeExit closeOnFailure([fd] { ::close(fd); });
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const uint16_t port = portFromEnvironment();
  if (!bindLoopback(fd, port) && (port == 0 || !bindLoopback(fd, 0))) return -1;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return -1;
  if (::listen(fd, 16) != 0) return -1;
  g_bound_port = ntohs(bound.sin_port);
  closeOnFailure.dismiss();
  return fd;
}

// 32 bytes of the system's cryptographic random source as 64 lower-case hex digits; empty when
// the source fails.
std::string makeSessionToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0x0F];
  }
  return token;
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

bool writeAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// The file appears whole or not at all: written to a temporary name, flushed, then renamed.
void writeDiscoveryFile(uint16_t port, const std::string& token, const std::vector<std::string>& capabilities) {
  const std::string home = homeDirectory();
  if (home.empty()) return;
  const std::string dir = home + "/.quorvel";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  if (::chmod(dir.c_str(), 0700) != 0) return;
  const std::string final_path = dir + "/ae-aegp.json";
  const std::string temp_path = dir + "/.ae-aegp." + std::to_string(::getpid()) + ".tmp";
  const std::string text = serializeJsonObject(Json{{"port", port},
                                                    {"token", token},
                                                    {"pid", ::getpid()},
                                                    {"version", kVersion},
                                                    {"capabilities", capabilities}}) +
                           "\n";

  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ScopeExit removeTemp([&] { ::unlink(temp_path.c_str()); });
  const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) return;
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return;
  removeTemp.dismiss();
  g_discovery_path = final_path;
}

// Leaves the file alone when another process has since replaced it with its own.
void removeDiscoveryFileIfOurs() {
  if (g_discovery_path.empty()) return;
  std::ifstream in(g_discovery_path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  const Json parsed = in ? Json::parse(text.str(), nullptr, false) : Json();
  bool remove = true;
  if (parsed.is_object()) {
    auto token = parsed.find("token");
    auto pid = parsed.find("pid");
    const bool same_token =
        token != parsed.end() && token->is_string() && constantTimeEquals(token->get<std::string>(), g_session_token);
    const bool same_pid = pid != parsed.end() && pid->is_number() && pid->get<double>() == static_cast<double>(::getpid());
    remove = same_token || same_pid;
  }
  if (remove) ::unlink(g_discovery_path.c_str());
  g_discovery_path.clear();
}

// ---------------------------------------------------------------------------------------------
// Death hook

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

A_Err DeathHook(AEGP_GlobalRefcon, AEGP_DeathRefcon) {
  g_shutting_down.store(true, std::memory_order_release);
  for (const auto& task : takeQueuedTasks()) {
    task->cancelled.store(true);
    finishTask(*task, false);
  }
  if (g_wake_pipe[1] >= 0) {
    const char one = 1;
    while (::write(g_wake_pipe[1], &one, 1) < 0 && errno == EINTR) {
    }
  }
  // Shut down now so no new connection is taken; the descriptor itself is closed only after the
  // server thread, which may still be polling it, has ended.
  int listen_fd = g_listen_fd.exchange(-1);
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  if (g_server_thread.joinable()) g_server_thread.join();
  closeFd(listen_fd);
  closeFd(g_wake_pipe[0]);
  closeFd(g_wake_pipe[1]);
  removeDiscoveryFileIfOurs();

  g_cause_idle_fn = nullptr;
  releaseSuites();
  g_basicP = nullptr;
  g_session_token.clear();
  g_capabilities.clear();
  g_initialized.store(false);
  return A_Err_NONE;
}

}  // namespace

QUORVEL_EXPORT A_Err EntryPointFunc(SPBasicSuite* basic, A_long, A_long, AEGP_PluginID plugin_id,
                                    AEGP_GlobalRefcon* global_refcon) {
  if (global_refcon != nullptr) *global_refcon = nullptr;
  bool expected = false;
  if (basic == nullptr || !g_initialized.compare_exchange_strong(expected, true)) return A_Err_NONE;

  g_shutting_down.store(false, std::memory_order_release);
  g_basicP = basic;
  g_plugin_id = plugin_id;
  acquireSuites();

  bool hooked = false;
  if (g_suites.register_suite != nullptr) {
    g_cause_idle_fn = g_suites.utility_suite ? g_suites.utility_suite->AEGP_CauseIdleRoutinesToBeCalled : nullptr;
    hooked = g_suites.register_suite->AEGP_RegisterIdleHook(g_plugin_id, IdleHook, nullptr) == A_Err_NONE &&
             g_suites.register_suite->AEGP_RegisterDeathHook(g_plugin_id, DeathHook, nullptr) == A_Err_NONE;
  }
  if (!hooked) {
    g_cause_idle_fn = nullptr;
    releaseSuites();
    g_basicP = nullptr;
    g_initialized.store(false);
    return A_Err_NONE;
  }

  if (::pipe2(g_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }

  const int listen_fd = openListeningSocket();
  if (listen_fd < 0) return A_Err_NONE;
  // Without a secret token the server would be open to every local process; stay closed instead.
  g_session_token = makeSessionToken();
  if (g_session_token.empty()) {
    ::close(listen_fd);
    return A_Err_NONE;
  }
  g_listen_fd.store(listen_fd);
  g_capabilities = capabilitiesFromSuites(g_suites);
  writeDiscoveryFile(g_bound_port, g_session_token, g_capabilities);
  g_server_thread = std::thread(serverThreadMain);
  return A_Err_NONE;
}

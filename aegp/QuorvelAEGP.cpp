// QuorvelAEGP: an After Effects general plug-in serving a token-protected HTTP/1.1 interface on
// 127.0.0.1 (/health, /capture-frame, /render-queue) and publishing its port and token in
// ~/.quorvel/ae-aegp.json.
//
// Two threads meet here. The host's main thread runs EntryPointFunc, IdleHook and DeathHook and
// is the only thread that calls the host. The server thread reads requests from up to 64
// connections at once, parses and authorises them, and hands host work to the main thread as a
// MainThreadTask on g_task_queue; it does not wait for the task but polls for it alongside the
// other connections, so /health stays answerable while a capture waits. They share only the
// queue (g_queue_mtx), each task's own mutex, and the atomics g_initialized and g_shutting_down.
//
// The pure parts (request reader, pixel conversion, downscale, base64, discovery file) live in
// headers beside this file that only this unit and its tests include; the plug-in stays one unit.
//
// The plug-in never lets an error reach the host and logs nothing: every request gets an HTTP
// status and a JSON body.

#include "host/aegp_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <turbojpeg.h>

#include "base64.h"
#include "discovery_file.h"
#include "http_request.h"
#include "lanczos_resample.h"
#include "pixel_convert.h"
#include "text_util.h"

#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace quorvel::aegp;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kVersion = "1.0.0";
constexpr uint16_t kDefaultPort = 43115;
constexpr auto kRequestDeadline = std::chrono::seconds(2);
// As deep as the set of connections the server reads at once: a burst that fills the set is
// queued whole, instead of clients past the queue waiting a second or more for the kernel to
// retry their handshake.
constexpr int kListenBacklog = 64;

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
// Shared by the server thread and the queue; freed when both let go. Whatever the work reads
// or fills must live in state the work itself owns, because a waiter that gives up moves on
// while a task that has started runs to its end.
struct MainThreadTask {
  std::function<void()> fn;
  std::function<void()> on_finish;  // told once done is set, on the thread that set it
  std::mutex mutex;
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

// Server thread only. Queues work for the host's main thread and asks the host to run its idle
// hooks; null when the host is shutting down.
std::shared_ptr<MainThreadTask> queueMainThreadTask(std::function<void()> work, std::function<void()> on_finish) {
  if (shuttingDown()) return nullptr;
  auto task = std::make_shared<MainThreadTask>();
  task->fn = std::move(work);
  task->on_finish = std::move(on_finish);
  {
    std::lock_guard<std::mutex> lock(g_queue_mtx);
    if (shuttingDown()) return nullptr;
    g_task_queue.push_back(task);
  }
  if (g_cause_idle_fn != nullptr) g_cause_idle_fn();
  return task;
}

// Server thread only. How a queued task ended for its waiter; none while it may still run and
// the waiter does not give up. Giving up cancels the task, so one not yet started is skipped.
std::optional<DispatchResult> taskOutcome(MainThreadTask& task, bool give_up) {
  {
    std::lock_guard<std::mutex> lock(task.mutex);
    // A task the death hook skipped is done without having run: that is a shutdown, not a result.
    if (task.done && task.ran) return DispatchResult::Ran;
    if (!task.done && !give_up && !shuttingDown()) return std::nullopt;
  }
  task.cancelled.store(true);
  return shuttingDown() ? DispatchResult::ShuttingDown : DispatchResult::TimedOut;
}

void finishTask(MainThreadTask& task, bool ran) {
  {
    std::lock_guard<std::mutex> lock(task.mutex);
    task.ran = ran;
    task.done = true;
  }
  if (task.on_finish) task.on_finish();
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
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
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

// A request whose answer needs the host: the work for the main thread, how long to wait for it
// once handed over, and the answer to send when it ran.
struct HostRequest {
  std::function<void()> work;
  int timeout_ms = 0;
  std::function<void(int fd)> answer;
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
// Answers a malformed body at once; otherwise the capture waits for the main thread.
std::optional<HostRequest> handleCaptureFrameRequest(int fd, const HttpRequest& request) {
  const auto start = SteadyClock::now();
  CaptureRequest params;
  if (auto problem = parseCaptureRequest(request.body, params)) {
    sendErrorJson(fd, 400, *problem);
    return std::nullopt;
  }
  auto captured = std::make_shared<CapturedPixels>();
  HostRequest host;
  host.work = [captured, params] {
    *captured =
        captureFramePixelsOnMainThread(params.comp_id, params.time_sec, params.max_dimension, params.resolution_factor);
  };
  host.timeout_ms = 15000;
  host.answer = [captured, params, start](int client) {
    if (!captured->ok) {
      return sendErrorJson(client, captured->status,
                           captured->error.empty() ? "Frame capture failed" : captured->error);
    }
    const EncodedJpeg jpeg = encodeRgbaToJpegInRam(*captured, params.max_dimension, params.quality);
    if (!jpeg.ok) return sendErrorJson(client, 500, jpeg.error.empty() ? "JPEG encoding failed" : jpeg.error);
    const double elapsed_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    sendHttpJsonResponse(client, 200,
                         serializeJsonObject(Json{{"ok", true},
                                                  {"width", jpeg.width},
                                                  {"height", jpeg.height},
                                                  {"mime_type", "image/jpeg"},
                                                  {"image_base64", jpeg.base64},
                                                  {"bytes", jpeg.bytes},
                                                  {"elapsed_ms", std::round(elapsed_ms * 100.0) / 100.0}}));
  };
  return host;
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

HostRequest handleRenderQueueRequest() {
  auto reply = std::make_shared<RenderQueueReply>();
  HostRequest host;
  host.work = [reply] { *reply = renderQueueOnMainThread(); };
  host.timeout_ms = 5000;
  host.answer = [reply](int client) { sendHttpJsonResponse(client, reply->status, reply->body); };
  return host;
}

// ---------------------------------------------------------------------------------------------
// Routing

// Answers the request, or gives back what it needs from the host when its answer has to wait
// for the main thread.
std::optional<HostRequest> routeRequest(int fd, const HttpRequest& request) {
  auto refuse = [fd](int status, const char* message) -> std::optional<HostRequest> {
    sendErrorJson(fd, status, message);
    return std::nullopt;
  };
  if (request.headers.count("origin") != 0) return refuse(403, "Origin header is forbidden");
  if (!bearerTokenMatches(request, g_session_token)) return refuse(401, "Unauthorized");
  if (request.path == "/health") {
    if (request.method != "GET") return refuse(405, "Method not allowed; expected GET");
    handleHealthRequest(fd);
    return std::nullopt;
  }
  if (request.path == "/capture-frame") {
    if (request.method != "POST") return refuse(405, "Method not allowed; expected POST");
    return handleCaptureFrameRequest(fd, request);
  }
  if (request.path == "/render-queue") {
    if (request.method != "GET") return refuse(405, "Method not allowed; expected GET");
    return handleRenderQueueRequest();
  }
  return refuse(404, "Endpoint not found");
}

// ---------------------------------------------------------------------------------------------
// Server thread
//
// One thread serves every connection: a single poll covers the listening socket, the wake pipe,
// the doorbell that finished host tasks ring, and up to kMaxConnections clients. Each client's
// request is read as its bytes arrive, within its own 2-second deadline, so a client that stops
// mid-request holds nobody else up. A request that needs the host waits for the main thread
// without holding the loop either; such requests go to the main thread one at a time, in the
// order they were read, each with its own time-out from when it was handed over.

constexpr size_t kMaxConnections = 64;
constexpr int kIdlePollMs = 500;
constexpr int kDoorbelllessPollMs = 10;  // how often a host task is checked when no doorbell could be made
constexpr size_t kReceiveChunk = 4096;
constexpr int kMaxAcceptsPerWake = 16;  // then the clients already connected get their turn

// A descriptor closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Rung by whichever thread finishes a host task, so the server loop wakes for it. Shared with
// every task that may ring it: a task finished after the server thread ended rings a pipe that
// still exists.
class TaskDoorbell {
 public:
  TaskDoorbell() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_end_ = UniqueFd(fds[0]);
      write_end_ = UniqueFd(fds[1]);
    }
  }
  bool usable() const { return read_end_.get() >= 0; }
  int readEnd() const { return read_end_.get(); }
  // A full pipe has been rung already.
  void ring() const {
    const char one = 1;
    while (::write(write_end_.get(), &one, 1) < 0 && errno == EINTR) {
    }
  }
  void drain() const {
    char bytes[64];
    while (::read(read_end_.get(), bytes, sizeof bytes) > 0) {
    }
  }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
};

struct ClientConnection {
  enum class Phase { Reading, WaitingForTurn, WaitingForHost };
  UniqueFd fd;
  uint64_t serial = 0;  // accept order: the smallest is the oldest
  Phase phase = Phase::Reading;
  SteadyClock::time_point deadline;  // Reading: end of the request; WaitingForHost: end of the wait
  RequestReader reader;
  uint64_t turn = 0;  // WaitingForTurn: the order in which requests were read
  HostRequest host;
  std::shared_ptr<MainThreadTask> task;  // WaitingForHost
};

using ClientList = std::list<ClientConnection>;

bool peerIsLoopback(const sockaddr_in& peer) {
  return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

void answerHostOutcome(const ClientConnection& client, DispatchResult outcome) {
  const int fd = client.fd.get();
  switch (outcome) {
    case DispatchResult::Ran: return client.host.answer(fd);
    case DispatchResult::TimedOut: return sendErrorJson(fd, 504, "Timed out waiting for After Effects main thread");
    case DispatchResult::ShuttingDown: return sendErrorJson(fd, 503, "After Effects is shutting down");
  }
}

class ServerLoop {
 public:
  ServerLoop(int listen_fd, int wake_fd) : listen_fd_(listen_fd), wake_fd_(wake_fd) {}

  void run() {
    while (!shuttingDown()) {
      settle(SteadyClock::now());
      const int wait_ms = pollTimeout(SteadyClock::now());
      fds_.clear();
      polled_.clear();
      fds_.push_back({listen_fd_, POLLIN, 0});
      fds_.push_back({wake_fd_, POLLIN, 0});  // a negative descriptor is skipped by poll
      fds_.push_back({doorbell_->readEnd(), POLLIN, 0});
      for (ClientConnection& c : clients_) {
        if (c.phase != ClientConnection::Phase::Reading) continue;
        fds_.push_back({c.fd.get(), POLLIN, 0});
        polled_.push_back(&c);
      }
      const int r = ::poll(fds_.data(), fds_.size(), wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) continue;
      if (fds_[1].revents & POLLIN) break;
      if (fds_[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      if (fds_[2].revents & POLLIN) doorbell_->drain();
      for (size_t i = 0; i < polled_.size(); ++i) {
        if (fds_[3 + i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) readFrom(*polled_[i]);
      }
      std::erase_if(clients_, [](const ClientConnection& c) { return c.fd.get() < 0; });
      if ((fds_[0].revents & POLLIN) && !acceptClients()) break;
    }
    finish();
  }

 private:
  // Deadlines that passed, host tasks that ended, and the next host request's turn.
  void settle(SteadyClock::time_point now) {
    bool host_busy = false;
    for (auto it = clients_.begin(); it != clients_.end();) {
      bool close = false;
      if (it->phase == ClientConnection::Phase::Reading) {
        close = now >= it->deadline;  // no reply to a request that never arrived whole
      } else if (it->phase == ClientConnection::Phase::WaitingForHost) {
        if (const auto outcome = taskOutcome(*it->task, now >= it->deadline)) {
          answerHostOutcome(*it, *outcome);
          close = true;
        } else {
          host_busy = true;
        }
      }
      it = close ? clients_.erase(it) : std::next(it);
    }
    while (!host_busy) {
      auto next = clients_.end();
      for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->phase == ClientConnection::Phase::WaitingForTurn && (next == clients_.end() || it->turn < next->turn)) {
          next = it;
        }
      }
      if (next == clients_.end()) return;
      std::shared_ptr<TaskDoorbell> doorbell = doorbell_;
      next->task = queueMainThreadTask(next->host.work, [doorbell] { doorbell->ring(); });
      if (next->task == nullptr) {
        answerHostOutcome(*next, DispatchResult::ShuttingDown);
        clients_.erase(next);
        continue;
      }
      next->phase = ClientConnection::Phase::WaitingForHost;
      next->deadline = SteadyClock::now() + std::chrono::milliseconds(next->host.timeout_ms);
      host_busy = true;
    }
  }

  // Until the nearest deadline, at most kIdlePollMs so shutdown is still noticed without a wake
  // pipe.
  int pollTimeout(SteadyClock::time_point now) const {
    long long wait = kIdlePollMs;
    for (const ClientConnection& c : clients_) {
      if (c.phase == ClientConnection::Phase::WaitingForTurn) continue;
      if (c.phase == ClientConnection::Phase::WaitingForHost && !doorbell_->usable()) {
        wait = std::min<long long>(wait, kDoorbelllessPollMs);
      }
      wait = std::min<long long>(wait, std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count());
    }
    return static_cast<int>(std::max<long long>(wait, 0));
  }

  // Takes what the client sent; a client whose request is finished or refused is closed by
  // resetting its descriptor.
  void readFrom(ClientConnection& client) {
    char chunk[kReceiveChunk];
    const ssize_t n = ::recv(client.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return client.fd.reset();  // peer closed or failed: no reply
    client.reader.buffer.append(chunk, static_cast<size_t>(n));
    switch (advanceRequest(client.reader)) {
      case ReadState::NeedMore: return;
      case ReadState::Rejected:
        sendErrorJson(client.fd.get(), client.reader.status, client.reader.error);
        return client.fd.reset();
      case ReadState::Complete:
        if (auto host = routeRequest(client.fd.get(), client.reader.request)) {
          client.host = std::move(*host);
          client.phase = ClientConnection::Phase::WaitingForTurn;
          client.turn = next_turn_++;
          client.reader = RequestReader{};
          return;
        }
        return client.fd.reset();
    }
  }

  // False when the thread should end.
  bool acceptClients() {
    for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      UniqueFd fd(::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
      if (fd.get() < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK || !shuttingDown();
      }
      if (peer_len < sizeof peer || !peerIsLoopback(peer)) continue;
      timeval two_seconds{2, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &two_seconds, sizeof two_seconds);
      if (clients_.size() >= kMaxConnections && !closeOldestReader()) continue;
      ClientConnection& c = clients_.emplace_back();
      c.fd = std::move(fd);
      c.serial = next_serial_++;
      c.deadline = SteadyClock::now() + kRequestDeadline;
      c.reader.buffer.reserve(2048);
    }
    return true;
  }

  // Makes room for a new client by dropping the one that has been reading longest; requests
  // already read and waiting for the host are kept. False when every client is such a request.
  bool closeOldestReader() {
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->phase == ClientConnection::Phase::Reading && (oldest == clients_.end() || it->serial < oldest->serial)) {
        oldest = it;
      }
    }
    if (oldest == clients_.end()) return false;
    clients_.erase(oldest);
    return true;
  }

  // The thread is ending: a request the host already answered is still sent; every other
  // request that was read whole is told the host is going away; the rest are closed.
  void finish() {
    for (ClientConnection& c : clients_) {
      if (c.phase == ClientConnection::Phase::WaitingForHost) {
        answerHostOutcome(c, *taskOutcome(*c.task, true));
      } else if (c.phase == ClientConnection::Phase::WaitingForTurn && shuttingDown()) {
        answerHostOutcome(c, DispatchResult::ShuttingDown);
      }
    }
    clients_.clear();
  }

  const int listen_fd_;
  const int wake_fd_;
  std::shared_ptr<TaskDoorbell> doorbell_ = std::make_shared<TaskDoorbell>();
  ClientList clients_;
  uint64_t next_serial_ = 0;
  uint64_t next_turn_ = 0;
  std::vector<pollfd> fds_;
  std::vector<ClientConnection*> polled_;
};

void serverThreadMain() { ServerLoop(g_listen_fd.load(), g_wake_pipe[0]).run(); }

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

// The listening socket on 127.0.0.1, or -1. Sets g_bound_port. Non-blocking, so the server can
// take every waiting connection at once and stop when none is left.
int openListeningSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ScopeExit closeOnFailure([fd] { ::close(fd); });
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const uint16_t port = portFromEnvironment();
  if (!bindLoopback(fd, port) && (port == 0 || !bindLoopback(fd, 0))) return -1;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return -1;
  if (::listen(fd, kListenBacklog) != 0) return -1;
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

// The file appears whole or not at all; an unusable ~/.quorvel means no file.
void writeDiscoveryFile(uint16_t port, const std::string& token, const std::vector<std::string>& capabilities) {
  g_discovery_path = quorvel::aegp::writeDiscoveryFile(
      homeDirectory(), discoveryText(port, token, ::getpid(), capabilities), ::getpid());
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
  removeDiscoveryFileIfOurs(g_discovery_path, g_session_token, ::getpid());
  g_discovery_path.clear();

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

// QuorvelAEGP: an After Effects general plug-in serving a token-protected HTTP/1.1 interface on
// 127.0.0.1 (/health, /capture-frame, /render-queue) and publishing its port and token in
// ~/.quorvel/ae-aegp.json.
//
// Three threads meet here. The host's main thread runs EntryPointFunc, IdleHook and DeathHook
// and is the only thread that calls the host. The server thread reads requests from many
// connections at once, parses and authorises them, and hands host work to the main thread as a
// MainThreadTask on g_task_queue; it does not wait for the task but polls for it alongside the
// other connections, and sends every reply as fast as its client takes it, so /health stays
// answerable while a capture waits or a client reads slowly. The answer thread, owned by the
// server thread, builds the replies that take work (a capture's JPEG). The main thread and the
// server thread share only the queue (g_queue_mtx), each task's own mutex, and the atomics
// g_initialized and g_shutting_down.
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

// jpeglib.h wants FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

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
// As deep as the system allows: a burst of connections is queued whole, instead of clients
// past the queue waiting a second or more for the kernel to retry their handshake.
constexpr int kListenBacklog = SOMAXCONN;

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
WrittenDiscoveryFile g_discovery_file;  // the file this process wrote, if any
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

// The bytes of a whole response with a JSON body.
std::string httpJsonResponse(int status, const std::string& body) {
  const std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  std::string bytes;
  bytes.reserve(head.size() + body.size());
  bytes += head;
  bytes += body;
  return bytes;
}

std::string errorJsonResponse(int status, const std::string& message) {
  std::string body;
  try {
    body = Json{{"ok", false}, {"error", message}}.dump();
  } catch (...) {
    // The message was not valid UTF-8.
    body = Json{{"ok", false}, {"error", "Internal error"}}.dump();
  }
  return httpJsonResponse(status, body);
}

// ---------------------------------------------------------------------------------------------
// Endpoints

// Set when a reply being built will not be sent after all (the server is stopping).
using StopFlag = std::atomic<bool>;

// A request whose answer needs the host: the work for the main thread, how long the request may
// wait for it counted from its arrival, and the reply, built once the work ran (on the answer
// thread; none when `stop` was set meanwhile).
struct HostRequest {
  std::function<void()> work;
  int timeout_ms = 0;
  std::function<std::optional<std::string>(const StopFlag& stop)> answer;
};

// Either the reply, ready to send, or the host work it waits for.
using RoutedRequest = std::variant<std::string, HostRequest>;

std::string healthResponse() {
  Json body = {{"ok", true},
               {"engine", "quorvel-aegp"},
               {"version", kVersion},
               {"arch", arch()},
               {"capabilities", g_capabilities}};
  return httpJsonResponse(200, serializeJsonObject(body));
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
  bool stopped = false;  // given up because the reply will not be sent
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
      // Item ids are 32-bit, and the requested id is compared as one: its low 32 bits decide.
      if (s.item_suite->AEGP_GetItemID(candidate, &id) == A_Err_NONE && id == static_cast<A_long>(*comp_id) &&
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
  // Every depth reports a missing base address under one name, so callers match one message.
  A_Err base_err = A_Err_NONE;
  if (type == AEGP_WorldType_8) {
    AEGP_Pixel8* base = nullptr;
    base_err = s.world_suite->AEGP_GetBaseAddr8(world, &base);
    if (base_err != A_Err_NONE || base == nullptr) return fail(500, errCode("AEGP_GetBaseAddr8", base_err));
    convert8(reinterpret_cast<const uint8_t*>(base), row_bytes, ww, wh, bg, out.rgba.data());
  } else if (type == AEGP_WorldType_16) {
    AEGP_Pixel16* base = nullptr;
    base_err = s.world_suite->AEGP_GetBaseAddr16(world, &base);
    if (base_err != A_Err_NONE || base == nullptr) return fail(500, errCode("AEGP_GetBaseAddr8", base_err));
    convert16(reinterpret_cast<const uint8_t*>(base), row_bytes, ww, wh, bg, out.rgba.data());
  } else if (type == AEGP_WorldType_32) {
    AEGP_PixelFloat* base = nullptr;
    base_err = s.world_suite->AEGP_GetBaseAddr32(world, &base);
    if (base_err != A_Err_NONE || base == nullptr) return fail(500, errCode("AEGP_GetBaseAddr8", base_err));
    convert32(reinterpret_cast<const uint8_t*>(base), row_bytes, ww, wh, bg, out.rgba.data());
  } else {
    out.rgba.clear();
    return fail(500, "Unsupported AEGP_WorldType=" + std::to_string(type));
  }
  out.ok = true;
  out.status = 200;
  return out;
}

// ----- JPEG

// libjpeg reports a failure through error_exit, which must not return: it jumps back to the
// setjmp in compressJpeg, past nothing but plain data.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jumpOnJpegFailure(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1);
}

void ignoreJpegMessage(j_common_ptr) {}

// The encoder's output in memory, grown with realloc because libjpeg calls back from C; its
// owner frees `data` on every path.
struct JpegSink {
  jpeg_destination_mgr manager;  // first, so the callbacks find the sink from cinfo->dest
  unsigned char* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;  // once encoded
};

void startJpegSink(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  sink->manager.next_output_byte = sink->data;
  sink->manager.free_in_buffer = sink->capacity;
}

// Called when the buffer is full.
boolean growJpegSink(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  const size_t used = sink->capacity;
  auto* bigger = static_cast<unsigned char*>(std::realloc(sink->data, sink->capacity * 2));
  if (bigger == nullptr) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  sink->data = bigger;
  sink->capacity *= 2;
  sink->manager.next_output_byte = bigger + used;
  sink->manager.free_in_buffer = sink->capacity - used;
  return TRUE;
}

void finishJpegSink(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  sink->size = sink->capacity - sink->manager.free_in_buffer;
}

enum class JpegOutcome { Encoded, Failed, Stopped };

// w × h RGBX pixels as a baseline JPEG with 4:2:0 chroma at quality 1-100 into `sink`, whose
// buffer is already allocated. Rows go in small batches with `stop` looked at between them, so
// an encoding nobody waits for any more ends within a few milliseconds.
JpegOutcome compressJpeg(const uint8_t* pixels, int w, int h, int quality, const StopFlag& stop, JpegSink& sink) {
  jpeg_compress_struct cinfo{};
  JpegFailure failure{};
  cinfo.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jumpOnJpegFailure;
  failure.manager.output_message = ignoreJpegMessage;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return JpegOutcome::Failed;
  }
  jpeg_create_compress(&cinfo);
  sink.manager.init_destination = startJpegSink;
  sink.manager.empty_output_buffer = growJpegSink;
  sink.manager.term_destination = finishJpegSink;
  cinfo.dest = &sink.manager;
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);  // YCbCr with 4:2:0 chroma, baseline Huffman coding
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  constexpr JDIMENSION kRowsPerBatch = 16;
  JSAMPROW rows[kRowsPerBatch];
  while (cinfo.next_scanline < cinfo.image_height) {
    if (stop.load(std::memory_order_relaxed)) {
      jpeg_destroy_compress(&cinfo);
      return JpegOutcome::Stopped;
    }
    const JDIMENSION first = cinfo.next_scanline;
    const JDIMENSION count = std::min(kRowsPerBatch, cinfo.image_height - first);
    for (JDIMENSION i = 0; i < count; ++i) {
      rows[i] = const_cast<JSAMPROW>(pixels + static_cast<size_t>(first + i) * static_cast<size_t>(w) * 4);
    }
    jpeg_write_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return JpegOutcome::Encoded;
}

// Any thread. Downscales to the maximum dimension when larger, encodes a baseline JPEG at the
// quality (0.1-1) and gives it in base64; `stopped` when `stop` was set on the way.
EncodedJpeg encodeRgbaToJpegInRam(const CapturedPixels& pixels, int max_dimension, double quality,
                                  const StopFlag& stop) {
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
    scaled = resampleRgba(pixels.rgba, w, h, nw, nh, &stop);
    if (scaled.empty()) {
      out.stopped = true;
      return out;
    }
    source = &scaled;
    w = nw;
    h = nh;
  }
  JpegSink sink;
  sink.capacity = std::max<size_t>(65536, static_cast<size_t>(w) * h / 4);
  sink.data = static_cast<unsigned char*>(std::malloc(sink.capacity));
  ScopeExit freeSink([&] { std::free(sink.data); });
  if (sink.data == nullptr) {
    out.error = "JPEG encoding failed";
    return out;
  }
  const int q = std::clamp(static_cast<int>(roundHalfAway(quality * 100.0)), 1, 100);
  switch (compressJpeg(source->data(), w, h, q, stop, sink)) {
    case JpegOutcome::Failed: out.error = "JPEG encoding failed"; return out;
    case JpegOutcome::Stopped: out.stopped = true; return out;
    case JpegOutcome::Encoded: break;
  }
  out.base64 = base64Encode(sink.data, sink.size);
  out.ok = true;
  out.width = w;
  out.height = h;
  out.bytes = sink.size;
  return out;
}

// Refuses a malformed body at once; otherwise the capture waits for the main thread, and its
// reply (the JPEG) is built on the answer thread.
RoutedRequest handleCaptureFrameRequest(const HttpRequest& request) {
  const auto start = SteadyClock::now();
  CaptureRequest params;
  if (auto problem = parseCaptureRequest(request.body, params)) return errorJsonResponse(400, *problem);
  auto captured = std::make_shared<CapturedPixels>();
  HostRequest host;
  host.work = [captured, params] {
    *captured =
        captureFramePixelsOnMainThread(params.comp_id, params.time_sec, params.max_dimension, params.resolution_factor);
  };
  host.timeout_ms = 15000;
  host.answer = [captured, params, start](const StopFlag& stop) -> std::optional<std::string> {
    if (!captured->ok) {
      return errorJsonResponse(captured->status, captured->error.empty() ? "Frame capture failed" : captured->error);
    }
    EncodedJpeg jpeg = encodeRgbaToJpegInRam(*captured, params.max_dimension, params.quality, stop);
    if (jpeg.stopped) return std::nullopt;
    if (!jpeg.ok) return errorJsonResponse(500, jpeg.error.empty() ? "JPEG encoding failed" : jpeg.error);
    // A large frame's pixels go before its reply is made.
    std::vector<uint8_t>().swap(captured->rgba);
    const double elapsed_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    return httpJsonResponse(200, serializeJsonObject(Json{{"ok", true},
                                                          {"width", jpeg.width},
                                                          {"height", jpeg.height},
                                                          {"mime_type", "image/jpeg"},
                                                          {"image_base64", std::move(jpeg.base64)},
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
  host.answer = [reply](const StopFlag&) -> std::optional<std::string> {
    return httpJsonResponse(reply->status, reply->body);
  };
  return host;
}

// ---------------------------------------------------------------------------------------------
// Routing

// The refusal a request meets before any work is done for it (its origin, host, token, path or
// method), or none when it may go on.
std::optional<std::string> refusalOf(const HttpRequest& request) {
  if (request.headers.count("origin") != 0) return errorJsonResponse(403, "Origin header is forbidden");
  if (!hostNamesThisServer(request, g_bound_port)) return errorJsonResponse(403, "Host header must name this server");
  if (!bearerTokenMatches(request, g_session_token)) return errorJsonResponse(401, "Unauthorized");
  if (request.path == "/health" || request.path == "/render-queue") {
    if (request.method != "GET") return errorJsonResponse(405, "Method not allowed; expected GET");
  } else if (request.path == "/capture-frame") {
    if (request.method != "POST") return errorJsonResponse(405, "Method not allowed; expected POST");
  } else {
    return errorJsonResponse(404, "Endpoint not found");
  }
  return std::nullopt;
}

// A whole request's reply, or what it needs from the host when the reply has to wait for the
// main thread.
RoutedRequest routeRequest(const HttpRequest& request) {
  if (auto refused = refusalOf(request)) return std::move(*refused);
  if (request.path == "/health") return healthResponse();
  if (request.path == "/capture-frame") return handleCaptureFrameRequest(request);
  return handleRenderQueueRequest();
}

// ---------------------------------------------------------------------------------------------
// Server thread
//
// One thread serves every connection: a single poll covers the listening socket, the wake pipe,
// the doorbell rung when a host task or a reply being built is finished, and every client.
// Nothing in the loop waits on a client. A request is read as its bytes arrive, within one
// deadline for the whole request, and its reply is sent as fast as the client takes it, within
// one deadline for the whole reply, so a client that stops reading or writing holds nobody up.
// Requests that need the host go to the main thread one at a time, in the order they were read,
// each timed from its arrival; a reply that takes work to build (a capture's JPEG) is built on
// the answer thread. At quit nothing is waited for: what is still being sent is cut off.

constexpr size_t kMinConnections = 64;
constexpr size_t kMaxConnections = 16384;
constexpr size_t kMaxWaitingHostRequests = 64;
constexpr auto kReplyDeadline = std::chrono::seconds(10);
// After the reply the connection is kept to read what the client still sends, so closing it
// does not reset the connection and throw the reply away on the client's side.
constexpr auto kLingerDeadline = std::chrono::milliseconds(500);
constexpr auto kAcceptPause = std::chrono::milliseconds(50);  // after running out of descriptors
constexpr int kIdlePollMs = 500;
constexpr int kDoorbelllessPollMs = 10;  // how often host work is checked when no doorbell could be made
constexpr size_t kReceiveChunk = 4096;
constexpr int kMaxAcceptsPerWake = 64;  // then the clients already connected get their turn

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

// Rung by whichever thread finishes a host task or a reply, so the server loop wakes for it.
// Shared with every task that may ring it: a task finished after the server thread ended rings
// a pipe that still exists.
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

// Builds replies off the server loop, one at a time in the order they were posted, and rings
// the doorbell as each is ready. stop() abandons the reply in progress and those waiting, so the
// quit never waits for an encoding.
class AnswerThread {
 public:
  using Build = std::function<std::optional<std::string>(const StopFlag& stop)>;
  struct Built {
    uint64_t client;
    std::optional<std::string> reply;  // none: given up
  };

  explicit AnswerThread(std::shared_ptr<TaskDoorbell> doorbell) : doorbell_(std::move(doorbell)) {}
  ~AnswerThread() { stop(); }
  AnswerThread(const AnswerThread&) = delete;
  AnswerThread& operator=(const AnswerThread&) = delete;

  void post(uint64_t client, Build build) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        // No thread to be had: the reply is built here, late but whole.
        finish(client, buildSafely(build));
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({client, std::move(build)});
    }
    wake_.notify_one();
  }

  std::vector<Built> takeBuilt() {
    std::vector<Built> built;
    std::lock_guard<std::mutex> lock(mutex_);
    built.swap(built_);
    return built;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stop_.store(true);
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    uint64_t client;
    Build build;
  };

  std::optional<std::string> buildSafely(const Build& build) {
    try {
      return build(stop_);
    } catch (...) {
      return errorJsonResponse(500, "Internal error");
    }
  }

  void finish(uint64_t client, std::optional<std::string> reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      built_.push_back({client, std::move(reply)});
    }
    doorbell_->ring();
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      finish(job.client, buildSafely(job.build));
    }
  }

  const std::shared_ptr<TaskDoorbell> doorbell_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;      // guarded by mutex_
  std::vector<Built> built_;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  StopFlag stop_{false};      // told to the reply being built
  std::thread thread_;
};

struct ClientConnection {
  enum class Phase { Reading, WaitingForTurn, WaitingForHost, Answering, Sending, Lingering };
  UniqueFd fd;
  Phase phase = Phase::Reading;
  // Reading: the whole request. WaitingForTurn, WaitingForHost: the host's answer, from the
  // request's arrival. Sending: the whole reply. Lingering: the close.
  SteadyClock::time_point deadline;
  bool heard = false;          // Reading: the client has sent at least one byte
  bool continue_sent = false;  // Reading: "100 Continue" was answered or refused
  RequestReader reader;
  uint64_t turn = 0;  // WaitingForTurn: the order in which requests were read
  HostRequest host;
  std::shared_ptr<MainThreadTask> task;  // WaitingForHost
  std::string reply;                     // Sending
  size_t reply_sent = 0;
};

bool peerIsLoopback(const sockaddr_in& peer) {
  return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// As many connections as half the descriptors the process may open, within bounds: the host
// needs the other half for itself.
size_t connectionCapacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMinConnections;
  const size_t soft = limit.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2 : static_cast<size_t>(limit.rlim_cur);
  return std::clamp(soft / 2, kMinConnections, kMaxConnections);
}

// Says a small reply once, without waiting; used where the connection goes right after.
void sendOnce(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); }

// Closes with a reset, so the kernel does not go on sending a reply that was cut off.
void abortConnection(UniqueFd& fd) {
  const linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  fd.reset();
}

class ServerLoop {
 public:
  using Phase = ClientConnection::Phase;

  ServerLoop(int listen_fd, int wake_fd) : listen_fd_(listen_fd), wake_fd_(wake_fd) {}

  void run() {
    while (!shuttingDown()) {
      collectAnswers(SteadyClock::now());
      settle(SteadyClock::now());
      const auto now = SteadyClock::now();
      const int wait_ms = pollTimeout(now);
      const bool accepting = now >= accept_paused_until_;
      fds_.clear();
      polled_.clear();
      fds_.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});  // a negative descriptor is skipped
      fds_.push_back({wake_fd_, POLLIN, 0});
      fds_.push_back({doorbell_->readEnd(), POLLIN, 0});
      for (auto& [serial, c] : clients_) {
        const short events = c.phase == Phase::Reading || c.phase == Phase::Lingering ? POLLIN
                             : c.phase == Phase::Sending                              ? POLLOUT
                                                                                      : 0;
        if (events == 0) continue;
        fds_.push_back({c.fd.get(), events, 0});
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
        if (fds_[3 + i].revents != 0) serve(*polled_[i]);
      }
      std::erase_if(clients_, [](const auto& entry) { return entry.second.fd.get() < 0; });
      if ((fds_[0].revents & POLLIN) && !acceptClients()) break;
    }
    finish();
  }

 private:
  void serve(ClientConnection& c) {
    switch (c.phase) {
      case Phase::Reading: return readFrom(c);
      case Phase::Sending: return sendMore(c);
      case Phase::Lingering: return discardInput(c);
      default: return;
    }
  }

  // Replies the answer thread has built go out.
  void collectAnswers(SteadyClock::time_point now) {
    for (AnswerThread::Built& built : answers_.takeBuilt()) {
      const auto it = clients_.find(built.client);
      if (it == clients_.end() || it->second.phase != Phase::Answering) continue;
      if (built.reply) {
        startReply(it->second, std::move(*built.reply), now);
      } else {
        it->second.fd.reset();
      }
    }
  }

  // Deadlines that passed, host tasks that ended, and the next host request's turn.
  void settle(SteadyClock::time_point now) {
    bool host_busy = false;
    for (auto& [serial, c] : clients_) {
      const bool late = now >= c.deadline;
      switch (c.phase) {
        case Phase::Reading:
        case Phase::Lingering:
          if (late) c.fd.reset();  // no reply to a request that never arrived whole
          break;
        case Phase::Sending:
          if (late) abortConnection(c.fd);
          break;
        case Phase::WaitingForTurn:
          if (late) replyWithoutTheHost(c, DispatchResult::TimedOut, now);
          break;
        case Phase::WaitingForHost:
          if (const auto outcome = taskOutcome(*c.task, late)) {
            if (*outcome != DispatchResult::Ran) {
              replyWithoutTheHost(c, *outcome, now);
              break;
            }
            c.phase = Phase::Answering;
            c.task.reset();
            answers_.post(serial, std::move(c.host.answer));
          } else {
            host_busy = true;
          }
          break;
        case Phase::Answering: break;
      }
    }
    std::erase_if(clients_, [](const auto& entry) { return entry.second.fd.get() < 0; });
    if (!host_busy) handTheNextTurn(now);
  }

  // A host request that timed out or meets a host going away.
  void replyWithoutTheHost(ClientConnection& c, DispatchResult why, SteadyClock::time_point now) {
    startReply(c,
               why == DispatchResult::TimedOut
                   ? errorJsonResponse(504, "Timed out waiting for After Effects main thread")
                   : errorJsonResponse(503, "After Effects is shutting down"),
               now);
  }

  // The host request read first goes to the main thread, unless the host is going away.
  void handTheNextTurn(SteadyClock::time_point now) {
    for (;;) {
      ClientConnection* next = nullptr;
      for (auto& [serial, c] : clients_) {
        if (c.phase == Phase::WaitingForTurn && (next == nullptr || c.turn < next->turn)) next = &c;
      }
      if (next == nullptr) return;
      std::shared_ptr<TaskDoorbell> doorbell = doorbell_;
      next->task = queueMainThreadTask(next->host.work, [doorbell] { doorbell->ring(); });
      if (next->task != nullptr) {
        next->phase = Phase::WaitingForHost;
        return;
      }
      replyWithoutTheHost(*next, DispatchResult::ShuttingDown, now);
    }
  }

  // Until the nearest deadline, at most kIdlePollMs so shutdown is still noticed without a wake
  // pipe.
  int pollTimeout(SteadyClock::time_point now) const {
    long long wait = kIdlePollMs;
    auto until = [now](SteadyClock::time_point t) {
      return std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    };
    if (now < accept_paused_until_) wait = std::min<long long>(wait, until(accept_paused_until_));
    for (const auto& [serial, c] : clients_) {
      const bool on_other_threads = c.phase == Phase::WaitingForHost || c.phase == Phase::Answering;
      if (on_other_threads && !doorbell_->usable()) wait = std::min<long long>(wait, kDoorbelllessPollMs);
      if (c.phase != Phase::Answering) wait = std::min<long long>(wait, until(c.deadline));
    }
    return static_cast<int>(std::max<long long>(wait, 0));
  }

  size_t waitingHostRequests() const {
    return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& entry) {
      return entry.second.phase == Phase::WaitingForTurn || entry.second.phase == Phase::WaitingForHost;
    }));
  }

  // Takes what the client sent; a request that is finished or refused gets its reply.
  void readFrom(ClientConnection& c) {
    char chunk[kReceiveChunk];
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return c.fd.reset();  // peer closed or failed: no reply
    const auto now = SteadyClock::now();
    c.heard = true;
    c.reader.buffer.append(chunk, static_cast<size_t>(n));
    switch (advanceRequest(c.reader)) {
      case ReadState::NeedMore:
        if (c.reader.expects_continue && !c.continue_sent) {
          c.continue_sent = true;
          // A request that would be refused is refused now, before the client sends its body.
          if (auto refused = refusalOf(c.reader.request)) return startReply(c, std::move(*refused), now);
          sendOnce(c.fd.get(), "HTTP/1.1 100 Continue\r\n\r\n");
        }
        return;
      case ReadState::Rejected: return startReply(c, errorJsonResponse(c.reader.status, c.reader.error), now);
      case ReadState::Complete: break;
    }
    RoutedRequest routed = routeRequest(c.reader.request);
    if (auto* reply = std::get_if<std::string>(&routed)) return startReply(c, std::move(*reply), now);
    if (waitingHostRequests() >= kMaxWaitingHostRequests) {
      return startReply(c, errorJsonResponse(503, "Too many requests are waiting for After Effects"), now);
    }
    c.host = std::move(std::get<HostRequest>(routed));
    c.phase = Phase::WaitingForTurn;
    c.turn = next_turn_++;
    c.deadline = now + std::chrono::milliseconds(c.host.timeout_ms);
    c.reader = RequestReader{};
  }

  void startReply(ClientConnection& c, std::string bytes, SteadyClock::time_point now) {
    c.reader = RequestReader{};
    c.host = HostRequest{};
    c.task.reset();
    c.reply = std::move(bytes);
    c.reply_sent = 0;
    c.phase = Phase::Sending;
    c.deadline = now + kReplyDeadline;
    sendMore(c);
  }

  // Sends what the client's socket takes now; once all is sent, only the client's side is left.
  void sendMore(ClientConnection& c) {
    while (c.reply_sent < c.reply.size()) {
      const ssize_t n =
          ::send(c.fd.get(), c.reply.data() + c.reply_sent, c.reply.size() - c.reply_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return c.fd.reset();
      c.reply_sent += static_cast<size_t>(n);
    }
    std::string().swap(c.reply);
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::Lingering;
    c.deadline = SteadyClock::now() + kLingerDeadline;
  }

  // Lingering: whatever still arrives is dropped; the client's close ends the connection.
  void discardInput(ClientConnection& c) {
    char chunk[16384];
    for (int i = 0; i < 4; ++i) {
      const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return c.fd.reset();
    }
  }

  // False when the thread should end.
  bool acceptClients() {
    for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      UniqueFd fd(::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd.get() < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // Out of descriptors: the waiting connection stays queued while some of ours close.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused_until_ = SteadyClock::now() + kAcceptPause;
          return true;
        }
        return !shuttingDown();
      }
      if (peer_len < sizeof peer || !peerIsLoopback(peer)) continue;
      if (clients_.size() >= capacity_ && !makeRoom()) continue;
      ClientConnection& c = clients_[next_serial_++];
      c.fd = std::move(fd);
      c.deadline = SteadyClock::now() + kRequestDeadline;
      c.reader.buffer.reserve(2048);
    }
    return true;
  }

  // Makes room for a new client: first a connection already answered, else the one that has
  // been connected longest without sending a byte. A client that is sending its request or
  // waiting for its reply is never dropped; false when every connection is such a client.
  bool makeRoom() {
    auto victim = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end() && victim == clients_.end(); ++it) {
      if (it->second.phase == Phase::Lingering) victim = it;
    }
    for (auto it = clients_.begin(); it != clients_.end() && victim == clients_.end(); ++it) {
      if (it->second.phase == Phase::Reading && !it->second.heard) victim = it;
    }
    if (victim == clients_.end()) return false;
    clients_.erase(victim);
    return true;
  }

  // The thread is ending. No reply being built is waited for and no reply is sent in full: a
  // request still waiting for its answer is told the host is going away, in one try, and every
  // connection is closed.
  void finish() {
    answers_.stop();
    const std::string going_away = errorJsonResponse(503, "After Effects is shutting down");
    for (auto& [serial, c] : clients_) {
      switch (c.phase) {
        case Phase::WaitingForHost: taskOutcome(*c.task, true); [[fallthrough]];
        case Phase::WaitingForTurn:
        case Phase::Answering: sendOnce(c.fd.get(), going_away); break;
        case Phase::Sending: abortConnection(c.fd); break;
        case Phase::Reading:
        case Phase::Lingering: break;
      }
    }
    clients_.clear();
  }

  const int listen_fd_;
  const int wake_fd_;
  const size_t capacity_ = connectionCapacity();
  std::shared_ptr<TaskDoorbell> doorbell_ = std::make_shared<TaskDoorbell>();
  AnswerThread answers_{doorbell_};
  std::map<uint64_t, ClientConnection> clients_;  // by accept order
  uint64_t next_serial_ = 0;
  uint64_t next_turn_ = 0;
  SteadyClock::time_point accept_paused_until_{};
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
  g_discovery_file = quorvel::aegp::writeDiscoveryFile(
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
  removeDiscoveryFileIfOurs(g_discovery_file, g_session_token, ::getpid());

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

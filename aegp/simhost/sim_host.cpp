/*
 * Loads the plug-in as a shared library, gives it tables of functions that play the After Effects
 * suites, and drives it from a single poll loop. runSimHost keeps all state in one Host, which the
 * suite functions reach through g_host, so that pointer must be set before the entry point runs
 * and stay set until the library is unloaded. Handles given to the plug-in are plain addresses,
 * either of fixture elements or of objects owned by the maps in Host. Calls are counted and
 * detected misuse is collected as faults, and both come out in the JSON report.
 */
#include "simhost/sim_host.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/aegp_host.h"
#include "simhost/sim_fixture.h"

namespace quorvel::aegp::sim {
namespace {

using Json = nlohmann::json;

// Backs one memory handle. The bytes are sized once, in newUtf16Handle, so the pointer a lock
// returns stays valid until the handle is freed.
struct MemBlock {
  std::vector<uint8_t> bytes;
  bool lock_fails = false;
  // Locks not yet undone. Unlocking at 0 and freeing above 0 are both recorded as faults.
  int locks = 0;
};

// What the plug-in set for one render. The -1 values mark settings it left alone and appear as
// such in last_render. The picture itself depends on the item, the time and the downsample
// factors; the other settings are just reported.
struct RenderOptions {
  const SimItem* item = nullptr;
  A_Time time{0, 1};
  A_Time time_step{0, 1};
  bool time_step_set = false;
  AEGP_FieldRender field = -1;
  AEGP_WorldType world_type = -1;
  AEGP_ChannelOrder channel_order = -1;
  AEGP_MatteMode matte_mode = -1;
  A_short downsample_x = 1;
  A_short downsample_y = 1;
};

// One rendered frame. The type decides which of the three base address functions will hand out the
// pixels.
struct World {
  bool base_addr_fails = false;
  A_long width = 0;
  A_long height = 0;
  A_u_long row_bytes = 0;
  AEGP_WorldType type = AEGP_WorldType_NONE;
  std::vector<uint8_t> pixels;
};

// Owns its world. A world handle points into the receipt, so it is valid until checkinFrame erases
// the receipt.
struct Receipt {
  World world;
};

// Registration fills either idle or death and leaves the other null; the vector that holds the
// hook tells which one to call.
struct Hook {
  AEGP_IdleHook idle = nullptr;
  AEGP_DeathHook death = nullptr;
  void* refcon = nullptr;
};

// Everything the simulated host knows. It lives on the stack of runSimHost, and the destructors of
// its maps release whatever the plug-in did not give back, after the report has counted it.
struct Host {
  SimHostOptions options;
  SimFixture fixture;
  std::thread::id main_thread;
  // Borrowed from the Fd in runSimHost, which closes it.
  int idle_wake_fd = -1;
  static constexpr AEGP_PluginID kPluginId = 7;

  std::mutex mutex;  // guards calls and faults, which any thread may touch
  std::map<std::string, int> calls;
  std::vector<std::string> faults;

  // The rest is touched on the main thread only.
  std::map<std::string, int> suites_held;
  // In these three maps the key is the address of the object its unique_ptr owns. A handle can
  // thus be looked up before it is dereferenced, and map growth does not move the object.
  std::map<AEGP_MemHandle, std::unique_ptr<MemBlock>> mem_handles;
  std::map<AEGP_RenderOptionsH, std::unique_ptr<RenderOptions>> render_options;
  std::map<AEGP_FrameReceiptH, std::unique_ptr<Receipt>> receipts;
  std::vector<Hook> idle_hooks;
  std::vector<Hook> death_hooks;
  // How often the idle hooks left each sleep value behind, keyed by ticks.
  std::map<A_long, int> sleep_after_idle;
  int idle_calls = 0;
  int death_calls = 0;
  double death_hook_ms = 0;  // how long the death hooks took at quit
  int entry_calls = 0;
  int renders = 0;
  // Stays null until the first render, and then describes the latest one.
  Json last_render = nullptr;
};

// Suite functions are plain C callbacks with no argument for the host's state, hence a global. It
// is null outside the working part of runSimHost.
Host* g_host = nullptr;

// Counts the call; off the main thread it is a fault and the call does nothing.
bool enterCall(const char* name) {
  // The lock is held for the whole function since a wrong-thread call runs beside the main thread.
  // The count comes before the thread check, so such a call shows up both in the counts and in the
  // faults.
  std::lock_guard<std::mutex> lock(g_host->mutex);
  ++g_host->calls[name];
  if (std::this_thread::get_id() != g_host->main_thread) {
    g_host->faults.push_back(std::string(name) + " called off the main thread");
    return false;
  }
  return true;
}

// Takes the mutex itself, so it must not be called while the mutex is held: std::mutex is not
// recursive. That is why enterCall appends its fault directly.
void recordFault(const std::string& fault) {
  std::lock_guard<std::mutex> lock(g_host->mutex);
  g_host->faults.push_back(fault);
}

// Returns from the surrounding function, so it fits only functions that return A_Err. It belongs
// at the top, before any main-thread state is touched. The do-while makes it a single statement.
#define HOST_CALL(name)                              \
  do {                                               \
    if (!enterCall(name)) return A_Err_WRONG_THREAD; \
  } while (0)

// The handle is the address itself. Const is cast away because the handle types carry none; the
// suite functions here still only read fixture objects through them.
template <class H, class T>
H handleOf(const T* object) {
  return reinterpret_cast<H>(const_cast<T*>(object));
}
// Nothing is checked: T must be the type the handle was made from. Item and composition handles
// are both addresses of a SimItem.
template <class T, class H>
T* objectOf(H handle) {
  return reinterpret_cast<T*>(handle);
}

// The active item and the most recently used composition are looked up from this project alone,
// even when the fixture holds more. Null when it holds none.
SimProject* firstProject() { return g_host->fixture.projects.empty() ? nullptr : &g_host->fixture.projects[0]; }

// Searches all projects in order, so with duplicate ids the first item wins.
const SimItem* findItemById(int32_t id) {
  for (const SimProject& p : g_host->fixture.projects) {
    for (const SimItem& item : p.items) {
      if (item.id == id) return &item;
    }
  }
  return nullptr;
}

// The lead byte gives the number of continuation bytes, and each of those adds six bits. The bytes
// C3 A9 become the unit 00E9. A code point from 10000 hex up is split into two surrogates: F0 9F
// 98 80 is 1F600, which becomes D83D DE00. The bounds test in the inner loop keeps a sequence cut
// off at the end from reading past the text.
std::vector<uint16_t> utf8ToUtf16(const std::string& text) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t extra = 0;
    if (c >= 0xF0) {
      cp = c & 0x07, extra = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F, extra = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F, extra = 1;
    }
    for (size_t k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

// A new memory handle holding the units; size_bytes (default: the units and a zero unit)
// truncates or zero-pads them.
AEGP_MemHandle newUtf16Handle(std::vector<uint16_t> units, std::optional<uint64_t> size_bytes, bool lock_fails) {
  auto block = std::make_unique<MemBlock>();
  // Without a given size, two units become three with the terminator, 6 bytes in all. With a given
  // size no terminator is added: 3 bytes for the same two units keep one and a half of them, and 8
  // bytes leave four zero bytes at the end.
  if (!size_bytes) {
    units.push_back(0);
    size_bytes = units.size() * 2;
  }
  block->bytes.assign(static_cast<size_t>(*size_bytes), 0);
  // The smaller size bounds the copy on both sides. A size of zero skips memcpy, since an empty
  // vector may have a null data pointer.
  const size_t copied = std::min<size_t>(units.size() * 2, block->bytes.size());
  if (copied > 0) std::memcpy(block->bytes.data(), units.data(), copied);
  block->lock_fails = lock_fails;
  // The handle is taken before the move, which leaves block null. From here the map owns the
  // memory until freeMemHandle.
  auto handle = handleOf<AEGP_MemHandle>(block.get());
  g_host->mem_handles[handle] = std::move(block);
  return handle;
}

// ----- basic suite

struct SuiteEntry {
  // The tables have unrelated types, so their address is kept as void and the plug-in casts it
  // according to the name and version it asked for.
  const char* name;
  A_long version;
  const void* suite;
};
// Declared ahead because acquireSuite searches the table, while the table needs the suite
// functions that follow.
std::vector<SuiteEntry> suiteTable();

// Name and version must both match; a known suite in another version is reported as missing. The
// caller's pointer is null after either kind of miss.
A_Err acquireSuite(const char* name, A_long version, const void** suite) {
  HOST_CALL("AcquireSuite");
  if (suite == nullptr || name == nullptr) return A_Err_PARAMETER;
  *suite = nullptr;
  // Suites named with --missing-suite are refused before the table is searched, in whatever
  // version they are asked for.
  const auto& missing = g_host->options.missing_suites;
  if (std::find(missing.begin(), missing.end(), name) != missing.end()) return A_Err_MISSING_SUITE;
  for (const SuiteEntry& e : suiteTable()) {
    if (std::strcmp(e.name, name) == 0 && e.version == version) {
      *suite = e.suite;
      // Counts acquisitions, not suites: acquiring one twice needs two releases before the report
      // shows none held.
      ++g_host->suites_held[name];
      return A_Err_NONE;
    }
  }
  return A_Err_MISSING_SUITE;
}

// The version is ignored because holds are counted by name. Releasing more often than acquiring is
// a fault.
A_Err releaseSuite(const char* name, A_long) {
  HOST_CALL("ReleaseSuite");
  auto it = g_host->suites_held.find(name ? name : "");
  if (it == g_host->suites_held.end() || it->second == 0) {
    recordFault(std::string("ReleaseSuite of a suite not held: ") + (name ? name : "(null)"));
    return A_Err_PARAMETER;
  }
  if (--it->second == 0) g_host->suites_held.erase(it);
  return A_Err_NONE;
}

// The entry point receives this table, and the plug-in obtains the other suites through its first
// function.
SPBasicSuite g_basic_suite = {acquireSuite, releaseSuite};

// ----- register, utility, memory

A_Err registerIdleHook(AEGP_PluginID, AEGP_IdleHook hook, AEGP_IdleRefcon refcon) {
  // Hooks run in the order they were registered.
  HOST_CALL("AEGP_RegisterIdleHook");
  g_host->idle_hooks.push_back({hook, nullptr, refcon});
  return A_Err_NONE;
}

A_Err registerDeathHook(AEGP_PluginID, AEGP_DeathHook hook, AEGP_DeathRefcon refcon) {
  HOST_CALL("AEGP_RegisterDeathHook");
  // The refusal comes before the hook is stored, so quitting does not call it, though the attempt
  // is still counted among the calls.
  if (g_host->options.fail_death_hook_registration) return A_Err_GENERIC;
  g_host->death_hooks.push_back({nullptr, hook, refcon});
  return A_Err_NONE;
}

// The one suite function any thread may call, so it counts itself under the mutex in place of
// HOST_CALL. Writing to the event descriptor wakes the poll in mainLoop. Its counter adds up
// writes, so several calls made before the loop wakes lead to one round of idle hooks.
A_Err causeIdleRoutinesToBeCalled() {
  {
    std::lock_guard<std::mutex> lock(g_host->mutex);
    ++g_host->calls["AEGP_CauseIdleRoutinesToBeCalled"];
  }
  const uint64_t one = 1;
  if (::write(g_host->idle_wake_fd, &one, sizeof one) < 0) return A_Err_GENERIC;
  return A_Err_NONE;
}

// Looks the handle up without dereferencing it, so a stale value becomes a fault and an error
// instead of a bad memory access. The call name says in the fault which function was misused.
MemBlock* findMem(AEGP_MemHandle handle, const char* call) {
  auto it = g_host->mem_handles.find(handle);
  if (it == g_host->mem_handles.end()) {
    recordFault(std::string(call) + " on an unknown or freed memory handle");
    return nullptr;
  }
  return it->second.get();
}

A_Err getMemHandleSize(AEGP_MemHandle handle, AEGP_MemSize* size) {
  HOST_CALL("AEGP_GetMemHandleSize");
  MemBlock* block = findMem(handle, "AEGP_GetMemHandleSize");
  if (block == nullptr || size == nullptr) return A_Err_PARAMETER;
  *size = block->bytes.size();
  return A_Err_NONE;
}

A_Err lockMemHandle(AEGP_MemHandle handle, void** data) {
  HOST_CALL("AEGP_LockMemHandle");
  MemBlock* block = findMem(handle, "AEGP_LockMemHandle");
  if (block == nullptr || data == nullptr) return A_Err_PARAMETER;
  // A failed lock is not counted, so the caller owes no unlock for it.
  if (block->lock_fails) return A_Err_GENERIC;
  // Locks nest; each successful one needs its own unlock before the handle is freed.
  ++block->locks;
  *data = block->bytes.data();
  return A_Err_NONE;
}

A_Err unlockMemHandle(AEGP_MemHandle handle) {
  HOST_CALL("AEGP_UnlockMemHandle");
  MemBlock* block = findMem(handle, "AEGP_UnlockMemHandle");
  if (block == nullptr) return A_Err_PARAMETER;
  if (block->locks == 0) {
    recordFault("AEGP_UnlockMemHandle on a handle that is not locked");
    return A_Err_PARAMETER;
  }
  --block->locks;
  return A_Err_NONE;
}

A_Err freeMemHandle(AEGP_MemHandle handle) {
  HOST_CALL("AEGP_FreeMemHandle");
  MemBlock* block = findMem(handle, "AEGP_FreeMemHandle");
  if (block == nullptr) return A_Err_PARAMETER;
  // A locked block is freed all the same, with the fault as the only trace and no error returned.
  if (block->locks != 0) recordFault("AEGP_FreeMemHandle on a locked handle");
  g_host->mem_handles.erase(handle);
  return A_Err_NONE;
}

// ----- projects, items, compositions

A_Err getNumProjects(A_long* count) {
  HOST_CALL("AEGP_GetNumProjects");
  if (count == nullptr) return A_Err_PARAMETER;
  *count = static_cast<A_long>(g_host->fixture.projects.size());
  return A_Err_NONE;
}

A_Err getProjectByIndex(A_long index, AEGP_ProjectH* project) {
  HOST_CALL("AEGP_GetProjectByIndex");
  if (project == nullptr) return A_Err_PARAMETER;
  // The handle is the address of a vector element. The fixture does not change after parsing, so
  // project, item and queue handles stay valid for the whole run.
  auto& projects = g_host->fixture.projects;
  if (index < 0 || static_cast<size_t>(index) >= projects.size()) return A_Err_PARAMETER;
  *project = handleOf<AEGP_ProjectH>(&projects[static_cast<size_t>(index)]);
  return A_Err_NONE;
}

// Having no active item is no error: the call succeeds with null, and also does so when the id
// matches no item.
A_Err getActiveItem(AEGP_ItemH* item) {
  HOST_CALL("AEGP_GetActiveItem");
  if (item == nullptr) return A_Err_PARAMETER;
  *item = nullptr;
  const SimProject* p = firstProject();
  if (p != nullptr && p->active_item_id) {
    if (const SimItem* found = findItemById(*p->active_item_id)) *item = handleOf<AEGP_ItemH>(found);
  }
  return A_Err_NONE;
}

A_Err getItemType(AEGP_ItemH item, AEGP_ItemType* type) {
  HOST_CALL("AEGP_GetItemType");
  if (item == nullptr || type == nullptr) return A_Err_PARAMETER;
  *type = objectOf<SimItem>(item)->type;
  return A_Err_NONE;
}

A_Err getItemID(AEGP_ItemH item, A_long* id) {
  HOST_CALL("AEGP_GetItemID");
  if (item == nullptr || id == nullptr) return A_Err_PARAMETER;
  *id = objectOf<SimItem>(item)->id;
  return A_Err_NONE;
}

// An empty project gives success and a null item, which ends the plug-in's walk at once.
A_Err getFirstProjItem(AEGP_ProjectH project, AEGP_ItemH* item) {
  HOST_CALL("AEGP_GetFirstProjItem");
  if (project == nullptr || item == nullptr) return A_Err_PARAMETER;
  const SimProject* p = objectOf<SimProject>(project);
  *item = p->items.empty() ? nullptr : handleOf<AEGP_ItemH>(&p->items[0]);
  return A_Err_NONE;
}

A_Err getNextProjItem(AEGP_ProjectH project, AEGP_ItemH current, AEGP_ItemH* next) {
  HOST_CALL("AEGP_GetNextProjItem");
  if (project == nullptr || current == nullptr || next == nullptr) return A_Err_PARAMETER;
  const SimProject* p = objectOf<SimProject>(project);
  const SimItem* c = objectOf<SimItem>(current);
  *next = nullptr;
  // Finds the current item by address and hands out the one after it. The loop stops one short of
  // the end, so the last item, or one from another project, gives null with success. Adding 1 to
  // i, not subtracting from the size, keeps an empty list from wrapping around.
  for (size_t i = 0; i + 1 < p->items.size(); ++i) {
    if (&p->items[i] == c) *next = handleOf<AEGP_ItemH>(&p->items[i + 1]);
  }
  return A_Err_NONE;
}

A_Err getItemDimensions(AEGP_ItemH item, A_long* width, A_long* height) {
  HOST_CALL("AEGP_GetItemDimensions");
  if (item == nullptr || width == nullptr || height == nullptr) return A_Err_PARAMETER;
  *width = objectOf<SimItem>(item)->width;
  *height = objectOf<SimItem>(item)->height;
  return A_Err_NONE;
}

A_Err getItemCurrentTime(AEGP_ItemH item, A_Time* time) {
  HOST_CALL("AEGP_GetItemCurrentTime");
  if (item == nullptr || time == nullptr) return A_Err_PARAMETER;
  const SimItem* i = objectOf<SimItem>(item);
  if (i->current_time_fails) return A_Err_GENERIC;
  *time = {i->current_time_value, i->current_time_scale};
  return A_Err_NONE;
}

// The plug-in owns the new handle and must free it; until then it counts in mem_handles_live. Raw
// name units from the fixture replace the name, which allows text that is not valid UTF-16.
A_Err getItemName(AEGP_PluginID, AEGP_ItemH item, AEGP_MemHandle* name) {
  HOST_CALL("AEGP_GetItemName");
  if (item == nullptr || name == nullptr) return A_Err_PARAMETER;
  const SimItem* i = objectOf<SimItem>(item);
  *name =
      newUtf16Handle(i->name_units ? *i->name_units : utf8ToUtf16(i->name), i->name_handle_size, i->name_lock_fails);
  return A_Err_NONE;
}

// A composition handle is its item's address under another type, so the conversion either way is a
// cast. Any other item type gives null and an error.
A_Err getCompFromItem(AEGP_ItemH item, AEGP_CompH* comp) {
  HOST_CALL("AEGP_GetCompFromItem");
  if (item == nullptr || comp == nullptr) return A_Err_PARAMETER;
  const SimItem* i = objectOf<SimItem>(item);
  *comp = nullptr;
  if (i->type != AEGP_ItemType_COMP) return A_Err_PARAMETER;
  *comp = handleOf<AEGP_CompH>(i);
  return A_Err_NONE;
}

A_Err getItemFromComp(AEGP_CompH comp, AEGP_ItemH* item) {
  HOST_CALL("AEGP_GetItemFromComp");
  if (comp == nullptr || item == nullptr) return A_Err_PARAMETER;
  *item = handleOf<AEGP_ItemH>(objectOf<SimItem>(comp));
  return A_Err_NONE;
}

// An id that belongs to footage or a folder is treated like no composition at all: null, with
// success.
A_Err getMostRecentlyUsedComp(AEGP_CompH* comp) {
  HOST_CALL("AEGP_GetMostRecentlyUsedComp");
  if (comp == nullptr) return A_Err_PARAMETER;
  *comp = nullptr;
  const SimProject* p = firstProject();
  if (p != nullptr && p->most_recent_comp_id) {
    const SimItem* found = findItemById(*p->most_recent_comp_id);
    if (found != nullptr && found->type == AEGP_ItemType_COMP) *comp = handleOf<AEGP_CompH>(found);
  }
  return A_Err_NONE;
}

A_Err getCompFrameDuration(AEGP_CompH comp, A_Time* duration) {
  HOST_CALL("AEGP_GetCompFrameDuration");
  if (comp == nullptr || duration == nullptr) return A_Err_PARAMETER;
  const SimItem* i = objectOf<SimItem>(comp);
  *duration = {i->frame_duration_value, i->frame_duration_scale};
  return A_Err_NONE;
}

// The colour value starts with alpha, set to 1 here, followed by red, green and blue from the
// fixture.
A_Err getCompBGColor(AEGP_CompH comp, AEGP_ColorVal* color) {
  HOST_CALL("AEGP_GetCompBGColor");
  if (comp == nullptr || color == nullptr) return A_Err_PARAMETER;
  const SimItem* i = objectOf<SimItem>(comp);
  if (i->bg_color_fails) return A_Err_GENERIC;
  *color = {1.0, i->bg_color[0], i->bg_color[1], i->bg_color[2]};
  return A_Err_NONE;
}

// ----- render options, render, worlds

RenderOptions* findOptions(AEGP_RenderOptionsH handle, const char* call) {
  auto it = g_host->render_options.find(handle);
  if (it == g_host->render_options.end()) {
    recordFault(std::string(call) + " on unknown or disposed render options");
    return nullptr;
  }
  return it->second.get();
}

// The options stay alive until AEGP_Dispose; what is left over is counted in render_options_live.
// They point to the item and do not copy it.
A_Err newFromItem(AEGP_PluginID, AEGP_ItemH item, AEGP_RenderOptionsH* options) {
  HOST_CALL("AEGP_NewFromItem");
  if (item == nullptr || options == nullptr) return A_Err_PARAMETER;
  auto ro = std::make_unique<RenderOptions>();
  ro->item = objectOf<SimItem>(item);
  *options = handleOf<AEGP_RenderOptionsH>(ro.get());
  g_host->render_options[*options] = std::move(ro);
  return A_Err_NONE;
}

// Writes one whole setter. The assign argument is an expression over ro and value, pasted in as it
// stands. An assignment pair such as the one for the time step needs parentheses, as its comma
// would otherwise split the macro argument.
#define OPTIONS_SETTER(fn, name, field_type, assign)       \
  A_Err fn(AEGP_RenderOptionsH handle, field_type value) { \
    HOST_CALL(name);                                       \
    RenderOptions* ro = findOptions(handle, name);         \
    if (ro == nullptr) return A_Err_PARAMETER;             \
    assign;                                                \
    return A_Err_NONE;                                     \
  }
// These store the value without checking it, so a test reads from last_render exactly what the
// plug-in passed.
OPTIONS_SETTER(setTime, "AEGP_SetTime", A_Time, ro->time = value)
OPTIONS_SETTER(setTimeStep, "AEGP_SetTimeStep", A_Time, (ro->time_step = value, ro->time_step_set = true))
OPTIONS_SETTER(setFieldRender, "AEGP_SetFieldRender", AEGP_FieldRender, ro->field = value)
OPTIONS_SETTER(setWorldType, "AEGP_SetWorldType", AEGP_WorldType, ro->world_type = value)
OPTIONS_SETTER(setChannelOrder, "AEGP_SetChannelOrder", AEGP_ChannelOrder, ro->channel_order = value)
OPTIONS_SETTER(setMatteMode, "AEGP_SetMatteMode", AEGP_MatteMode, ro->matte_mode = value)
#undef OPTIONS_SETTER

A_Err setDownsampleFactor(AEGP_RenderOptionsH handle, A_short x, A_short y) {
  HOST_CALL("AEGP_SetDownsampleFactor");
  RenderOptions* ro = findOptions(handle, "AEGP_SetDownsampleFactor");
  // Factors below 1 are refused because renderWorld divides by them. One bad factor leaves both
  // unchanged.
  if (ro == nullptr || x < 1 || y < 1) return A_Err_PARAMETER;
  ro->downsample_x = x;
  ro->downsample_y = y;
  return A_Err_NONE;
}

A_Err disposeOptions(AEGP_RenderOptionsH handle) {
  HOST_CALL("AEGP_Dispose");
  // The lookup comes first so that disposing of the same options again is recorded as a fault.
  if (findOptions(handle, "AEGP_Dispose") == nullptr) return A_Err_PARAMETER;
  g_host->render_options.erase(handle);
  return A_Err_NONE;
}

// Noise of the given amplitude around 0 for one pixel and channel, the same on every render.
float pixelNoise(float amplitude, A_long x, A_long y, int channel) {
  // Hashes the position and channel in unsigned arithmetic, where overflow wraps in a defined way.
  // The low 16 bits are then scaled to 0-1 and centred: an amplitude of 0.2 gives values from -0.1
  // to 0.1.
  uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u ^
               static_cast<uint32_t>(channel) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return amplitude * (static_cast<float>(h & 0xFFFF) / 65535.0f - 0.5f);
}

// The composition's picture at the options' time, premultiplied with black, in the
// composition's world depth, downsampled by point sampling.
World renderWorld(const RenderOptions& ro) {
  const SimItem& comp = *ro.item;
  World w;
  w.base_addr_fails = comp.base_addr_fails;
  // Rounds up so that a partial block at the edge still gets a pixel: a width of 641 at factor 2
  // gives (641 + 1) / 2 = 321.
  w.width = (comp.width + ro.downsample_x - 1) / ro.downsample_x;
  w.height = (comp.height + ro.downsample_y - 1) / ro.downsample_y;
  // A zero scale would divide by zero, so it counts as the start of the composition.
  const double t = ro.time.scale == 0 ? 0.0 : static_cast<double>(ro.time.value) / ro.time.scale;
  // Bytes for four channels of 4, 2 or 1 bytes. A depth other than 16 or 32 is treated as 8 bits,
  // here and in the type below.
  const size_t pixel_size = comp.world_bits == 32 ? 16 : comp.world_bits == 16 ? 8 : 4;
  w.type = comp.world_bits == 32 ? AEGP_WorldType_32 : comp.world_bits == 16 ? AEGP_WorldType_16 : AEGP_WorldType_8;
  // Rows are padded so a reader that assumes width × pixel size gets a sheared picture.
  w.row_bytes = static_cast<A_u_long>(static_cast<size_t>(w.width) * pixel_size + 16);
  // Zero filled, which also settles the padding. A row of 640 pixels at 8 bits takes 640 × 4 + 16
  // = 2576 bytes.
  w.pixels.assign(static_cast<size_t>(w.row_bytes) * static_cast<size_t>(w.height), 0);
  for (A_long y = 0; y < w.height; ++y) {
    uint8_t* row = w.pixels.data() + static_cast<size_t>(y) * w.row_bytes;
    for (A_long x = 0; x < w.width; ++x) {
      // Samples at pixel centres in normalised coordinates, so a downsampled frame shows the same
      // picture and not a crop of it.
      StraightRgba p = compPatternAt((x + 0.5) / w.width, (y + 0.5) / w.height, t);
      if (comp.noise > 0) {
        // Clamped because noise can push a colour outside 0-1, and the integer formats below have
        // no room for that.
        p.r = std::clamp(p.r + pixelNoise(comp.noise, x, y, 0), 0.0f, 1.0f);
        p.g = std::clamp(p.g + pixelNoise(comp.noise, x, y, 1), 0.0f, 1.0f);
        p.b = std::clamp(p.b + pixelNoise(comp.noise, x, y, 2), 0.0f, 1.0f);
      }
      // Colours are multiplied by alpha before rounding. At alpha 0.5 a red of 0.5 is stored as
      // 63.75 rounded to 64, beside an alpha of 127.5 rounded to 128.
      if (w.type == AEGP_WorldType_8) {
        auto* px = reinterpret_cast<AEGP_Pixel8*>(row) + x;
        *px = {static_cast<uint8_t>(std::lround(p.a * 255)), static_cast<uint8_t>(std::lround(p.r * p.a * 255)),
               static_cast<uint8_t>(std::lround(p.g * p.a * 255)), static_cast<uint8_t>(std::lround(p.b * p.a * 255))};
      } else if (w.type == AEGP_WorldType_16) {
        // Full scale is 32768, not 65535, so half alpha is exactly 16384.
        auto* px = reinterpret_cast<AEGP_Pixel16*>(row) + x;
        *px = {static_cast<uint16_t>(std::lround(p.a * 32768)), static_cast<uint16_t>(std::lround(p.r * p.a * 32768)),
               static_cast<uint16_t>(std::lround(p.g * p.a * 32768)),
               static_cast<uint16_t>(std::lround(p.b * p.a * 32768))};
      } else {
        // Float worlds hold linear light. The conversion must come before the multiplication by
        // alpha, because the curve is not linear and the other order would give different colours.
        auto* px = reinterpret_cast<AEGP_PixelFloat*>(row) + x;
        *px = {p.a, srgbToLinear(p.r) * p.a, srgbToLinear(p.g) * p.a, srgbToLinear(p.b) * p.a};
      }
    }
  }
  return w;
}

// Renders the whole frame before returning and ignores the cancel function. The receipt must be
// given back through checkinFrame.
A_Err renderAndCheckoutFrame(AEGP_RenderOptionsH options, AEGP_RenderCancelFunc, AEGP_RenderCancelRefcon,
                             AEGP_FrameReceiptH* receipt) {
  HOST_CALL("AEGP_RenderAndCheckoutFrame");
  RenderOptions* ro = findOptions(options, "AEGP_RenderAndCheckoutFrame");
  if (ro == nullptr || receipt == nullptr) return A_Err_PARAMETER;
  ++g_host->renders;
  // A snapshot of the options as they are now, so the report can still show them after the plug-in
  // has disposed of them.
  g_host->last_render = {{"comp_id", ro->item->id},
                         {"time_value", ro->time.value},
                         {"time_scale", ro->time.scale},
                         {"time_step_set", ro->time_step_set},
                         {"time_step_value", ro->time_step.value},
                         {"time_step_scale", ro->time_step.scale},
                         {"field", ro->field},
                         {"world_type", ro->world_type},
                         {"channel_order", ro->channel_order},
                         {"matte_mode", ro->matte_mode},
                         {"downsample_x", ro->downsample_x},
                         {"downsample_y", ro->downsample_y}};
  auto r = std::make_unique<Receipt>();
  // The world keeps no pointer to the options, so they may be disposed of while the receipt is
  // still checked out.
  r->world = renderWorld(*ro);
  *receipt = handleOf<AEGP_FrameReceiptH>(r.get());
  g_host->receipts[*receipt] = std::move(r);
  return A_Err_NONE;
}

// An unknown receipt gives an error here but no fault; checkinFrame records one.
A_Err getReceiptWorld(AEGP_FrameReceiptH receipt, AEGP_WorldH* world) {
  HOST_CALL("AEGP_GetReceiptWorld");
  auto it = g_host->receipts.find(receipt);
  if (it == g_host->receipts.end() || world == nullptr) return A_Err_PARAMETER;
  *world = handleOf<AEGP_WorldH>(&it->second->world);
  return A_Err_NONE;
}

A_Err checkinFrame(AEGP_FrameReceiptH receipt) {
  HOST_CALL("AEGP_CheckinFrame");
  // erase returns how many entries it removed, so 0 means an unknown receipt or one already
  // checked in. Removing the receipt also frees its pixels.
  if (g_host->receipts.erase(receipt) == 0) {
    recordFault("AEGP_CheckinFrame of a receipt not checked out");
    return A_Err_PARAMETER;
  }
  return A_Err_NONE;
}

A_Err worldGetSize(AEGP_WorldH world, A_long* width, A_long* height) {
  HOST_CALL("AEGP_GetSize");
  if (world == nullptr || width == nullptr || height == nullptr) return A_Err_PARAMETER;
  *width = objectOf<World>(world)->width;
  *height = objectOf<World>(world)->height;
  return A_Err_NONE;
}

A_Err worldGetRowBytes(AEGP_WorldH world, A_u_long* row_bytes) {
  HOST_CALL("AEGP_GetRowBytes");
  if (world == nullptr || row_bytes == nullptr) return A_Err_PARAMETER;
  *row_bytes = objectOf<World>(world)->row_bytes;
  return A_Err_NONE;
}

A_Err worldGetType(AEGP_WorldH world, AEGP_WorldType* type) {
  HOST_CALL("AEGP_GetType");
  if (world == nullptr || type == nullptr) return A_Err_PARAMETER;
  *type = objectOf<World>(world)->type;
  return A_Err_NONE;
}

// Shared body of the three base address functions. Asking for a depth other than the world's own
// is an error, since the caller would step through the pixels at the wrong size. The pointer is to
// the first row, and later rows lie row_bytes apart.
template <class Pixel>
A_Err worldBase(const char* name, AEGP_WorldType wanted, AEGP_WorldH world, Pixel** base) {
  HOST_CALL(name);
  if (world == nullptr || base == nullptr) return A_Err_PARAMETER;
  World* w = objectOf<World>(world);
  if (w->type != wanted) return A_Err_PARAMETER;
  if (w->base_addr_fails) return A_Err_GENERIC;
  *base = reinterpret_cast<Pixel*>(w->pixels.data());
  return A_Err_NONE;
}
A_Err worldGetBaseAddr8(AEGP_WorldH world, AEGP_Pixel8** base) {
  return worldBase("AEGP_GetBaseAddr8", AEGP_WorldType_8, world, base);
}
A_Err worldGetBaseAddr16(AEGP_WorldH world, AEGP_Pixel16** base) {
  return worldBase("AEGP_GetBaseAddr16", AEGP_WorldType_16, world, base);
}
A_Err worldGetBaseAddr32(AEGP_WorldH world, AEGP_PixelFloat** base) {
  return worldBase("AEGP_GetBaseAddr32", AEGP_WorldType_32, world, base);
}

// ----- render queue

SimRenderQueue& queue() { return g_host->fixture.render_queue; }

// Items whose fetch fails are included, so indexes match the fixture and the plug-in meets the
// failure when it fetches them.
A_Err getNumRQItems(A_long* count) {
  HOST_CALL("AEGP_GetNumRQItems");
  if (count == nullptr) return A_Err_PARAMETER;
  if (queue().count_fails) return A_Err_GENERIC;
  *count = static_cast<A_long>(queue().items.size());
  return A_Err_NONE;
}

A_Err getRQItemByIndex(A_long index, AEGP_RQItemRefH* item) {
  HOST_CALL("AEGP_GetRQItemByIndex");
  if (item == nullptr || index < 0 || static_cast<size_t>(index) >= queue().items.size()) return A_Err_PARAMETER;
  const SimRQItem& rq = queue().items[static_cast<size_t>(index)];
  if (rq.fetch_fails) return A_Err_GENERIC;
  *item = handleOf<AEGP_RQItemRefH>(&rq);
  return A_Err_NONE;
}

// The suffix in the counted name keeps this apart from the queue function of the same name.
A_Err rqItemGetRenderState(AEGP_RQItemRefH item, AEGP_RenderItemStatus* status) {
  HOST_CALL("AEGP_GetRenderState(item)");
  if (item == nullptr || status == nullptr) return A_Err_PARAMETER;
  *status = objectOf<SimRQItem>(item)->status;
  return A_Err_NONE;
}

A_Err getCompFromRQItem(AEGP_RQItemRefH item, AEGP_CompH* comp) {
  HOST_CALL("AEGP_GetCompFromRQItem");
  if (item == nullptr || comp == nullptr) return A_Err_PARAMETER;
  *comp = nullptr;
  const SimRQItem* rq = objectOf<SimRQItem>(item);
  // A missing id, an id without an item and an item that is not a composition all look alike to
  // the plug-in: not found, with a null handle.
  const SimItem* found = rq->comp_id ? findItemById(*rq->comp_id) : nullptr;
  if (found == nullptr || found->type != AEGP_ItemType_COMP) return A_Err_NOT_FOUND;
  *comp = handleOf<AEGP_CompH>(found);
  return A_Err_NONE;
}

A_Err getNumOutputModulesForRQItem(AEGP_RQItemRefH item, A_long* count) {
  HOST_CALL("AEGP_GetNumOutputModulesForRQItem");
  if (item == nullptr || count == nullptr) return A_Err_PARAMETER;
  *count = static_cast<A_long>(objectOf<SimRQItem>(item)->output_modules.size());
  return A_Err_NONE;
}

// The index is checked against this queue item's modules. A module marked as failing still takes
// up its index.
A_Err getOutputModuleByIndex(AEGP_RQItemRefH item, A_long index, AEGP_OutputModuleRefH* module) {
  HOST_CALL("AEGP_GetOutputModuleByIndex");
  if (item == nullptr || module == nullptr) return A_Err_PARAMETER;
  const SimRQItem* rq = objectOf<SimRQItem>(item);
  if (index < 0 || static_cast<size_t>(index) >= rq->output_modules.size()) return A_Err_PARAMETER;
  const SimOutputModule& m = rq->output_modules[static_cast<size_t>(index)];
  if (m.fetch_fails) return A_Err_GENERIC;
  *module = handleOf<AEGP_OutputModuleRefH>(&m);
  return A_Err_NONE;
}

// The path comes from the module alone; the item is only checked for null. The caller must free
// the handle. An empty path gives a handle of 2 bytes, just the terminator.
A_Err getOutputFilePath(AEGP_RQItemRefH item, AEGP_OutputModuleRefH module, AEGP_MemHandle* path) {
  HOST_CALL("AEGP_GetOutputFilePath");
  if (item == nullptr || module == nullptr || path == nullptr) return A_Err_PARAMETER;
  *path = newUtf16Handle(utf8ToUtf16(objectOf<SimOutputModule>(module)->path), std::nullopt, false);
  return A_Err_NONE;
}

A_Err queueGetRenderState(AEGP_RenderQueueState* state) {
  HOST_CALL("AEGP_GetRenderState(queue)");
  if (state == nullptr) return A_Err_PARAMETER;
  if (queue().state_fails) return A_Err_GENERIC;
  *state = queue().state;
  return A_Err_NONE;
}

// ----- the suite table

const AEGP_RegisterSuite6 kRegisterSuite = {registerIdleHook, registerDeathHook};
// The tables are filled by position, so the functions must stand in the order of the members
// declared in host/aegp_host.h.
const AEGP_UtilitySuite13 kUtilitySuite = {causeIdleRoutinesToBeCalled};
const AEGP_MemorySuite1 kMemorySuite = {getMemHandleSize, lockMemHandle, unlockMemHandle, freeMemHandle};
const AEGP_ProjSuite9 kProjSuite = {getNumProjects, getProjectByIndex};
const AEGP_ItemSuite14 kItemSuite = {getActiveItem,   getItemType,       getItemID,          getFirstProjItem,
                                     getNextProjItem, getItemDimensions, getItemCurrentTime, getItemName};
const AEGP_CompSuite21 kCompSuite = {getCompFromItem, getItemFromComp, getMostRecentlyUsedComp, getCompFrameDuration,
                                     getCompBGColor};
const AEGP_WorldSuite3 kWorldSuite = {worldGetSize,      worldGetRowBytes,   worldGetType,
                                      worldGetBaseAddr8, worldGetBaseAddr16, worldGetBaseAddr32};
const AEGP_RenderOptionsSuite4 kRenderOptionsSuite = {newFromItem,   setTime,         setTimeStep,  setFieldRender,
                                                      setWorldType,  setChannelOrder, setMatteMode, setDownsampleFactor,
                                                      disposeOptions};
const AEGP_RenderSuite8 kRenderSuite = {renderAndCheckoutFrame, getReceiptWorld, checkinFrame};
const AEGP_RQItemSuite5 kRQItemSuite = {getNumRQItems, getRQItemByIndex, rqItemGetRenderState, getCompFromRQItem,
                                        getNumOutputModulesForRQItem};
const AEGP_OutputModuleSuite4 kOutputModuleSuite = {getOutputModuleByIndex, getOutputFilePath};
const AEGP_RenderQueueSuite1 kRenderQueueSuite = {queueGetRenderState};
// The plug-in never calls the Command suite; any distinct address serves as its table.
const char kCommandSuite = 0;

// Built anew for each acquisition, but the suite addresses in it are those of constants with
// static lifetime, so the plug-in can keep them.
std::vector<SuiteEntry> suiteTable() {
  return {
      {kAEGPRegisterSuite, kAEGPRegisterSuiteVersion, &kRegisterSuite},
      {kAEGPCommandSuite, kAEGPCommandSuiteVersion, &kCommandSuite},
      {kAEGPUtilitySuite, kAEGPUtilitySuiteVersion, &kUtilitySuite},
      {kAEGPMemorySuite, kAEGPMemorySuiteVersion, &kMemorySuite},
      {kAEGPProjSuite, kAEGPProjSuiteVersion, &kProjSuite},
      {kAEGPItemSuite, kAEGPItemSuiteVersion, &kItemSuite},
      {kAEGPCompSuite, kAEGPCompSuiteVersion, &kCompSuite},
      {kAEGPWorldSuite, kAEGPWorldSuiteVersion, &kWorldSuite},
      {kAEGPRenderOptionsSuite, kAEGPRenderOptionsSuiteVersion, &kRenderOptionsSuite},
      {kAEGPRenderSuite, kAEGPRenderSuiteVersion, &kRenderSuite},
      {kAEGPRQItemSuite, kAEGPRQItemSuiteVersion, &kRQItemSuite},
      {kAEGPOutputModuleSuite, kAEGPOutputModuleSuiteVersion, &kOutputModuleSuite},
      {kAEGPRenderQueueSuite, kAEGPRenderQueueSuiteVersion, &kRenderQueueSuite},
  };
}

// ----- main loop

void printLine(const Json& line) {
  // Each answer is one line, flushed at once; output to a pipe is otherwise buffered and a waiting
  // reader would hang.
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Must run on the main thread, since just the counts and faults are copied under the mutex.
// Nonzero live counts at exit show what the plug-in failed to release.
Json report(const char* event) {
  Json calls = Json::object();
  Json faults = Json::array();
  {
    std::lock_guard<std::mutex> lock(g_host->mutex);
    for (const auto& [name, count] : g_host->calls) calls[name] = count;
    for (const auto& f : g_host->faults) faults.push_back(f);
  }
  Json sleeps = Json::object();
  for (const auto& [ticks, count] : g_host->sleep_after_idle) sleeps[std::to_string(ticks)] = count;
  int held = 0;
  // Sums the holds: one suite held twice and another once make 3.
  for (const auto& [name, count] : g_host->suites_held) held += count;
  return {{"event", event},
          {"calls", calls},
          {"faults", faults},
          {"suites_held", held},
          {"mem_handles_live", g_host->mem_handles.size()},
          {"render_options_live", g_host->render_options.size()},
          {"receipts_live", g_host->receipts.size()},
          {"idle_hooks", g_host->idle_hooks.size()},
          {"death_hooks", g_host->death_hooks.size()},
          {"idle_calls", g_host->idle_calls},
          {"death_calls", g_host->death_calls},
          {"death_hook_ms", g_host->death_hook_ms},
          {"entry_calls", g_host->entry_calls},
          {"renders", g_host->renders},
          {"sleep_after_idle", sleeps},
          {"last_render", g_host->last_render}};
}

// Does not close the library by itself; runSimHost does that at each point where it gives the
// plug-in up.
struct Plugin {
  void* library = nullptr;
  AEGP_PluginInitFunc entry = nullptr;
};

// Runs at start and again on the "enter" command, so a second entry can be tested in the same
// process.
void callEntry(const Plugin& plugin) {
  ++g_host->entry_calls;
  // Starts out non-null on purpose: if the plug-in does not clear it, the check below notices.
  AEGP_GlobalRefcon refcon = reinterpret_cast<AEGP_GlobalRefcon>(&g_host);
  const A_Err err = plugin.entry(&g_basic_suite, 13, 0, Host::kPluginId, &refcon);
  if (err != A_Err_NONE) recordFault("EntryPointFunc returned " + std::to_string(err));
  if (refcon != nullptr) recordFault("EntryPointFunc left its refcon non-zero");
}

void runIdleHooks(A_long& sleep_ticks) {
  // Reset every round so a short sleep asked for earlier does not stick. The smallest request
  // wins: with a maximum of 30, hooks that leave 30 and 6 give 6.
  sleep_ticks = g_host->options.max_sleep_ticks;
  // A hook may register more hooks; walk by index.
  for (size_t i = 0; i < g_host->idle_hooks.size(); ++i) {
    // Each hook starts from the maximum and does not see what the hook before it asked for.
    A_long ticks = g_host->options.max_sleep_ticks;
    ++g_host->idle_calls;
    g_host->idle_hooks[i].idle(nullptr, g_host->idle_hooks[i].refcon, &ticks);
    ++g_host->sleep_after_idle[ticks];
    sleep_ticks = std::min(sleep_ticks, ticks);
  }
}

// One command line; false when the host should quit.
bool runCommand(const std::string& line, const Plugin& plugin) {
  if (line.empty()) return true;
  if (line == "quit") return false;
  if (line == "report") {
    printLine(report("report"));
  } else if (line == "enter") {
    callEntry(plugin);
    printLine({{"event", "entered"}});
  } else if (line == "call-off-main") {
    // Checks the host's own thread check: a suite call from another thread must be a fault.
    A_Err err = A_Err_NONE;
    // The join comes before err is read, so the threads do not race on it. The expected answer is
    // A_Err_WRONG_THREAD, together with a new fault.
    std::thread([&err] {
      AEGP_ItemH item = nullptr;
      err = kItemSuite.AEGP_GetActiveItem(&item);
    }).join();
    printLine({{"event", "called-off-main"}, {"err", err}});
  } else if (line.rfind("busy ", 0) == 0) {
    const long ms = std::strtol(line.c_str() + 5, nullptr, 10);
    // Answered before the sleep, so whoever sent the command knows the main thread is now blocked
    // and can queue more input behind it.
    printLine({{"event", "busy"}, {"ms", ms}});
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    printLine({{"event", "error"}, {"error", "unknown command: " + line}});
  }
  return true;
}

// Closes its descriptor on every way out of runSimHost. Copying is deleted because two owners
// would close the same number twice. A failed open, -1, is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns on a signal, a quit command, the end of input or a read or poll failure; the caller then
// shuts down the same way for each.
void mainLoop(const Plugin& plugin, int signal_fd) {
  // Holds the start of a line whose end has not arrived yet, as one read may stop in the middle of
  // a command.
  std::string pending;
  A_long sleep_ticks = g_host->options.max_sleep_ticks;
  bool input_open = true;
  for (;;) {
    // A tick is a sixtieth of a second: 6 ticks wait 100 ms, 1 tick 16 ms. The floor of 1 matters
    // because a zero timeout would spin, and a negative one would make poll wait without limit.
    const int timeout_ms = std::max(1, static_cast<int>(sleep_ticks * 1000 / 60));
    pollfd fds[3] = {{input_open ? 0 : -1, POLLIN, 0}, {signal_fd, POLLIN, 0}, {g_host->idle_wake_fd, POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) return;
    // The signal is left unread, since the process is about to quit anyway.
    if (fds[1].revents & POLLIN) return;
    // Commands first: a quit already waiting beats work queued while the main thread was busy.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      // A closed input counts as a quit, so the host does not outlive the program that drives it.
      if (n <= 0) return;
      pending.append(chunk, static_cast<size_t>(n));
      for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        // Lines that follow a quit in the same read are dropped.
        if (!runCommand(line, plugin)) return;
      }
      // Look again before idling: a command may have kept the main thread busy, and whatever
      // arrived meanwhile (a quit first of all) is taken in arrival order.
      continue;
    }
    if (fds[2].revents & POLLIN) {
      // Reading resets the event counter. Without it poll would report the descriptor ready every
      // time and the loop would no longer sleep.
      uint64_t count = 0;
      if (::read(g_host->idle_wake_fd, &count, sizeof count) < 0 && errno != EAGAIN) return;
    }
    // Reached after a timeout or a wake-up, but not after a command. The sleep the hooks ask for
    // sets the next timeout.
    runIdleHooks(sleep_ticks);
  }
}

}  // namespace

// Returns 1 when the setup fails and 0 after an orderly quit, even if faults were recorded; those
// have to be read from the report.
int runSimHost(const SimHostOptions& options) {
  Host host;
  host.options = options;
  try {
    host.fixture = parseFixture(options.fixture_text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simhost: %s\n", e.what());
    return 1;
  }
  // Must be set before the plug-in is entered, because enterCall compares every caller with it.
  host.main_thread = std::this_thread::get_id();
  g_host = &host;
  if (options.open_files > 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Changes the soft limit and keeps it within the hard one, which an ordinary process may not
    // exceed. It is applied before the plug-in loads, so it covers all that the plug-in opens.
    limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(options.open_files), limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::fprintf(stderr, "simhost: cannot limit open files: %s\n", std::strerror(errno));
      return 1;
    }
  }

  // Blocked before the plug-in starts any thread, so its threads inherit the mask and the
  // signals reach only the main loop.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  // signalfd delivers signals that are blocked; unblocked, they would end the process before the
  // death hooks and the final report.
  Fd signal_fd(::signalfd(-1, &quit_signals, SFD_CLOEXEC));
  // Nonblocking, so reading it without a pending wake-up returns at once and cannot stall the main
  // loop.
  Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  host.idle_wake_fd = wake_fd.get();
  if (signal_fd.get() < 0 || wake_fd.get() < 0) {
    std::fprintf(stderr, "simhost: cannot create its event descriptors: %s\n", std::strerror(errno));
    return 1;
  }

  Plugin plugin;
  // RTLD_NOW makes an unresolved symbol fail here with a message, not later in the middle of a
  // call. RTLD_LOCAL keeps the plug-in's symbols out of the lookup for other libraries.
  plugin.library = ::dlopen(options.plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin.library == nullptr) {
    std::fprintf(stderr, "simhost: cannot load %s: %s\n", options.plugin_path.c_str(), ::dlerror());
    return 1;
  }
  plugin.entry = reinterpret_cast<AEGP_PluginInitFunc>(::dlsym(plugin.library, AEGP_ENTRY_POINT_NAME));
  if (plugin.entry == nullptr) {
    std::fprintf(stderr, "simhost: %s has no %s\n", options.plugin_path.c_str(), AEGP_ENTRY_POINT_NAME);
    ::dlclose(plugin.library);
    return 1;
  }

  callEntry(plugin);
  // Printed after the entry point has returned, so a test that waits for this line finds the hooks
  // registered.
  printLine({{"event", "ready"}, {"pid", ::getpid()}});
  mainLoop(plugin, signal_fd.get());

  const auto dying = std::chrono::steady_clock::now();
  // Run on the main thread and before the unload, because the hooks are code inside the library
  // and may still call suites.
  for (const Hook& hook : host.death_hooks) {
    ++host.death_calls;
    hook.death(nullptr, hook.refcon);
  }
  host.death_hook_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dying).count();
  ::dlclose(plugin.library);
  // Comes after the unload so that it also counts calls made while the library is torn down.
  // g_host is cleared last for the same reason.
  printLine(report("exit"));
  g_host = nullptr;
  return 0;
}

}  // namespace quorvel::aegp::sim

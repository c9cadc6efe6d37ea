// The After Effects host interface as QuorvelAEGP uses it: the basic suite that hands out suites
// by name and version, the thirteen AEGP suites with the operations the plug-in calls, their
// error codes, handles, times, world types and pixel layouts.
//
// Every operation returns an A_Err (A_Err_NONE on success); a handle counts only when the call
// succeeded and the handle is not null. All operations but
// AEGP_CauseIdleRoutinesToBeCalled are made on the host's main thread.
//
//   const AEGP_UtilitySuite13* util = nullptr;
//   if (basic->AcquireSuite(kAEGPUtilitySuite, kAEGPUtilitySuiteVersion,
//                           reinterpret_cast<const void**>(&util)) == A_Err_NONE) {
//     util->AEGP_CauseIdleRoutinesToBeCalled();
//     basic->ReleaseSuite(kAEGPUtilitySuite, kAEGPUtilitySuiteVersion);
//   }
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t A_Err;
typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef uint8_t A_Boolean;
typedef double A_FpLong;
typedef uint16_t A_UTF16Char;
typedef uint64_t AEGP_MemSize;
typedef int32_t AEGP_PluginID;

enum : A_Err {
  A_Err_NONE = 0,
  A_Err_GENERIC = 1,
  A_Err_PARAMETER = 2,
  A_Err_ALLOC = 3,
  A_Err_MISSING_SUITE = 4,
  A_Err_NOT_FOUND = 5,
  A_Err_WRONG_THREAD = 6,
};

// A time is value / scale seconds.
typedef struct A_Time {
  A_long value;
  A_u_long scale;
} A_Time;

// Opaque handles owned by the host.
typedef struct AEGP_MemHandleOpaque* AEGP_MemHandle;
typedef struct AEGP_ProjectOpaque* AEGP_ProjectH;
typedef struct AEGP_ItemOpaque* AEGP_ItemH;
typedef struct AEGP_CompOpaque* AEGP_CompH;
typedef struct AEGP_RenderOptionsOpaque* AEGP_RenderOptionsH;
typedef struct AEGP_FrameReceiptOpaque* AEGP_FrameReceiptH;
typedef struct AEGP_WorldOpaque* AEGP_WorldH;
typedef struct AEGP_RQItemRefOpaque* AEGP_RQItemRefH;
typedef struct AEGP_OutputModuleRefOpaque* AEGP_OutputModuleRefH;

typedef void* AEGP_GlobalRefcon;
typedef void* AEGP_IdleRefcon;
typedef void* AEGP_DeathRefcon;
typedef void* AEGP_RenderCancelRefcon;

typedef A_long AEGP_ItemType;
enum : AEGP_ItemType {
  AEGP_ItemType_NONE = 0,
  AEGP_ItemType_FOLDER = 1,
  AEGP_ItemType_COMP = 2,
  AEGP_ItemType_FOOTAGE = 4,
};

typedef A_long AEGP_WorldType;
enum : AEGP_WorldType {
  AEGP_WorldType_NONE = 0,
  AEGP_WorldType_8 = 1,
  AEGP_WorldType_16 = 2,
  AEGP_WorldType_32 = 3,
};

typedef A_long AEGP_FieldRender;
enum : AEGP_FieldRender { AEGP_FieldRender_WHOLE_FRAME = 0, AEGP_FieldRender_UPPER = 1, AEGP_FieldRender_LOWER = 2 };

typedef A_long AEGP_ChannelOrder;
enum : AEGP_ChannelOrder { AEGP_ChannelOrder_ARGB = 0, AEGP_ChannelOrder_BGRA = 1 };

typedef A_long AEGP_MatteMode;
enum : AEGP_MatteMode {
  AEGP_MatteMode_STRAIGHT = 0,
  AEGP_MatteMode_PREMUL_BLACK = 1,
  AEGP_MatteMode_PREMUL_BG_COLOR = 2,
};

// Render-queue item status, -2 to 6.
typedef A_long AEGP_RenderItemStatus;
enum : AEGP_RenderItemStatus {
  AEGP_RenderItemStatus_NONE = -2,
  AEGP_RenderItemStatus_WILL_CONTINUE = -1,
  AEGP_RenderItemStatus_NEEDS_OUTPUT = 0,
  AEGP_RenderItemStatus_UNQUEUED = 1,
  AEGP_RenderItemStatus_QUEUED = 2,
  AEGP_RenderItemStatus_RENDERING = 3,
  AEGP_RenderItemStatus_USER_STOPPED = 4,
  AEGP_RenderItemStatus_ERR_STOPPED = 5,
  AEGP_RenderItemStatus_DONE = 6,
};

typedef A_long AEGP_RenderQueueState;
enum : AEGP_RenderQueueState {
  AEGP_RenderQueueState_STOPPED = 0,
  AEGP_RenderQueueState_PAUSED = 1,
  AEGP_RenderQueueState_RENDERING = 2,
};

// Colour channels 0-1.
typedef struct AEGP_ColorVal {
  A_FpLong alpha, red, green, blue;
} AEGP_ColorVal;

// World pixels: alpha, red, green, blue. 16-bit channels run 0-32768; float channels 0-1
// (linear light, may exceed 1).
typedef struct AEGP_Pixel8 {
  uint8_t alpha, red, green, blue;
} AEGP_Pixel8;
typedef struct AEGP_Pixel16 {
  uint16_t alpha, red, green, blue;
} AEGP_Pixel16;
typedef struct AEGP_PixelFloat {
  float alpha, red, green, blue;
} AEGP_PixelFloat;

typedef A_Err (*AEGP_IdleHook)(AEGP_GlobalRefcon global_refcon, AEGP_IdleRefcon idle_refcon, A_long* max_sleep_ticks);
typedef A_Err (*AEGP_DeathHook)(AEGP_GlobalRefcon global_refcon, AEGP_DeathRefcon death_refcon);
typedef A_Err (*AEGP_RenderCancelFunc)(AEGP_RenderCancelRefcon refcon, A_Boolean* cancel);

// The basic suite: suites by name and version. A released suite must not be used again.
typedef struct SPBasicSuite {
  A_Err (*AcquireSuite)(const char* name, A_long version, const void** suite);
  A_Err (*ReleaseSuite)(const char* name, A_long version);
} SPBasicSuite;

// The plug-in's exported entry, named "EntryPointFunc", called once on the host's main thread.
typedef A_Err (*AEGP_PluginInitFunc)(SPBasicSuite* basic, A_long major_version, A_long minor_version,
                                     AEGP_PluginID plugin_id, AEGP_GlobalRefcon* global_refcon);
#define AEGP_ENTRY_POINT_NAME "EntryPointFunc"

#define kAEGPRegisterSuite "AEGP Register Suite"
#define kAEGPRegisterSuiteVersion 6
typedef struct AEGP_RegisterSuite6 {
  A_Err (*AEGP_RegisterIdleHook)(AEGP_PluginID plugin_id, AEGP_IdleHook hook, AEGP_IdleRefcon refcon);
  A_Err (*AEGP_RegisterDeathHook)(AEGP_PluginID plugin_id, AEGP_DeathHook hook, AEGP_DeathRefcon refcon);
} AEGP_RegisterSuite6;

// Acquired for completeness of the host's table; the plug-in calls none of its operations.
#define kAEGPCommandSuite "AEGP Command Suite"
#define kAEGPCommandSuiteVersion 1
typedef struct AEGP_CommandSuite1 AEGP_CommandSuite1;

#define kAEGPUtilitySuite "AEGP Utility Suite"
#define kAEGPUtilitySuiteVersion 13
typedef struct AEGP_UtilitySuite13 {
  // Any thread: the host runs the idle hooks soon.
  A_Err (*AEGP_CauseIdleRoutinesToBeCalled)(void);
} AEGP_UtilitySuite13;

#define kAEGPMemorySuite "AEGP Memory Suite"
#define kAEGPMemorySuiteVersion 1
typedef struct AEGP_MemorySuite1 {
  A_Err (*AEGP_GetMemHandleSize)(AEGP_MemHandle handle, AEGP_MemSize* size);
  A_Err (*AEGP_LockMemHandle)(AEGP_MemHandle handle, void** data);
  A_Err (*AEGP_UnlockMemHandle)(AEGP_MemHandle handle);
  A_Err (*AEGP_FreeMemHandle)(AEGP_MemHandle handle);
} AEGP_MemorySuite1;

#define kAEGPProjSuite "AEGP Proj Suite"
#define kAEGPProjSuiteVersion 9
typedef struct AEGP_ProjSuite9 {
  A_Err (*AEGP_GetNumProjects)(A_long* count);
  A_Err (*AEGP_GetProjectByIndex)(A_long index, AEGP_ProjectH* project);
} AEGP_ProjSuite9;

#define kAEGPItemSuite "AEGP Item Suite"
#define kAEGPItemSuiteVersion 14
typedef struct AEGP_ItemSuite14 {
  A_Err (*AEGP_GetActiveItem)(AEGP_ItemH* item);
  A_Err (*AEGP_GetItemType)(AEGP_ItemH item, AEGP_ItemType* type);
  A_Err (*AEGP_GetItemID)(AEGP_ItemH item, A_long* id);
  A_Err (*AEGP_GetFirstProjItem)(AEGP_ProjectH project, AEGP_ItemH* item);
  A_Err (*AEGP_GetNextProjItem)(AEGP_ProjectH project, AEGP_ItemH item, AEGP_ItemH* next);
  A_Err (*AEGP_GetItemDimensions)(AEGP_ItemH item, A_long* width, A_long* height);
  A_Err (*AEGP_GetItemCurrentTime)(AEGP_ItemH item, A_Time* time);
  // The name as a zero-terminated UTF-16 text in a new memory handle the caller frees.
  A_Err (*AEGP_GetItemName)(AEGP_PluginID plugin_id, AEGP_ItemH item, AEGP_MemHandle* name);
} AEGP_ItemSuite14;

#define kAEGPCompSuite "AEGP Comp Suite"
#define kAEGPCompSuiteVersion 21
typedef struct AEGP_CompSuite21 {
  A_Err (*AEGP_GetCompFromItem)(AEGP_ItemH item, AEGP_CompH* comp);
  A_Err (*AEGP_GetItemFromComp)(AEGP_CompH comp, AEGP_ItemH* item);
  A_Err (*AEGP_GetMostRecentlyUsedComp)(AEGP_CompH* comp);
  A_Err (*AEGP_GetCompFrameDuration)(AEGP_CompH comp, A_Time* duration);
  A_Err (*AEGP_GetCompBGColor)(AEGP_CompH comp, AEGP_ColorVal* color);
} AEGP_CompSuite21;

#define kAEGPWorldSuite "AEGP World Suite"
#define kAEGPWorldSuiteVersion 3
typedef struct AEGP_WorldSuite3 {
  A_Err (*AEGP_GetSize)(AEGP_WorldH world, A_long* width, A_long* height);
  A_Err (*AEGP_GetRowBytes)(AEGP_WorldH world, A_u_long* row_bytes);
  A_Err (*AEGP_GetType)(AEGP_WorldH world, AEGP_WorldType* type);
  A_Err (*AEGP_GetBaseAddr8)(AEGP_WorldH world, AEGP_Pixel8** base);
  A_Err (*AEGP_GetBaseAddr16)(AEGP_WorldH world, AEGP_Pixel16** base);
  A_Err (*AEGP_GetBaseAddr32)(AEGP_WorldH world, AEGP_PixelFloat** base);
} AEGP_WorldSuite3;

#define kAEGPRenderOptionsSuite "AEGP Render Options Suite"
#define kAEGPRenderOptionsSuiteVersion 4
typedef struct AEGP_RenderOptionsSuite4 {
  A_Err (*AEGP_NewFromItem)(AEGP_PluginID plugin_id, AEGP_ItemH item, AEGP_RenderOptionsH* options);
  A_Err (*AEGP_SetTime)(AEGP_RenderOptionsH options, A_Time time);
  A_Err (*AEGP_SetTimeStep)(AEGP_RenderOptionsH options, A_Time step);
  A_Err (*AEGP_SetFieldRender)(AEGP_RenderOptionsH options, AEGP_FieldRender field);
  A_Err (*AEGP_SetWorldType)(AEGP_RenderOptionsH options, AEGP_WorldType type);
  A_Err (*AEGP_SetChannelOrder)(AEGP_RenderOptionsH options, AEGP_ChannelOrder order);
  A_Err (*AEGP_SetMatteMode)(AEGP_RenderOptionsH options, AEGP_MatteMode mode);
  A_Err (*AEGP_SetDownsampleFactor)(AEGP_RenderOptionsH options, A_short x, A_short y);
  A_Err (*AEGP_Dispose)(AEGP_RenderOptionsH options);
} AEGP_RenderOptionsSuite4;

#define kAEGPRenderSuite "AEGP Render Suite"
#define kAEGPRenderSuiteVersion 8
typedef struct AEGP_RenderSuite8 {
  // The receipt holds the rendered world until it is checked back in.
  A_Err (*AEGP_RenderAndCheckoutFrame)(AEGP_RenderOptionsH options, AEGP_RenderCancelFunc cancel,
                                       AEGP_RenderCancelRefcon cancel_refcon, AEGP_FrameReceiptH* receipt);
  A_Err (*AEGP_GetReceiptWorld)(AEGP_FrameReceiptH receipt, AEGP_WorldH* world);
  A_Err (*AEGP_CheckinFrame)(AEGP_FrameReceiptH receipt);
} AEGP_RenderSuite8;

#define kAEGPRQItemSuite "AEGP Render Queue Item Suite"
#define kAEGPRQItemSuiteVersion 5
typedef struct AEGP_RQItemSuite5 {
  A_Err (*AEGP_GetNumRQItems)(A_long* count);
  A_Err (*AEGP_GetRQItemByIndex)(A_long index, AEGP_RQItemRefH* item);
  A_Err (*AEGP_GetRenderState)(AEGP_RQItemRefH item, AEGP_RenderItemStatus* status);
  A_Err (*AEGP_GetCompFromRQItem)(AEGP_RQItemRefH item, AEGP_CompH* comp);
  A_Err (*AEGP_GetNumOutputModulesForRQItem)(AEGP_RQItemRefH item, A_long* count);
} AEGP_RQItemSuite5;

#define kAEGPOutputModuleSuite "AEGP Output Module Suite"
#define kAEGPOutputModuleSuiteVersion 4
typedef struct AEGP_OutputModuleSuite4 {
  A_Err (*AEGP_GetOutputModuleByIndex)(AEGP_RQItemRefH item, A_long index, AEGP_OutputModuleRefH* module);
  // The path as a zero-terminated UTF-16 text in a new memory handle the caller frees.
  A_Err (*AEGP_GetOutputFilePath)(AEGP_RQItemRefH item, AEGP_OutputModuleRefH module, AEGP_MemHandle* path);
} AEGP_OutputModuleSuite4;

#define kAEGPRenderQueueSuite "AEGP Render Queue Suite"
#define kAEGPRenderQueueSuiteVersion 1
typedef struct AEGP_RenderQueueSuite1 {
  A_Err (*AEGP_GetRenderState)(AEGP_RenderQueueState* state);
} AEGP_RenderQueueSuite1;

}  // extern "C"

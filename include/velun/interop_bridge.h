/* InteropBridge: the host's callbacks, the only channel from the libraries back to the host.
 * The same 64-byte layout serves Velun.Native and every GPU build. */
#ifndef VELUN_INTEROP_BRIDGE_H
#define VELUN_INTEROP_BRIDGE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "export.h"

/* Texts are NUL-terminated and valid only during the callback: a host that keeps one copies it.
 * memory_released always receives exactly the figure memory_allocated received in the same call.
 * Any slot may be null: a null slot does nothing (no progress, never cancelled, text dropped,
 * no memory report). `reserved` is never called. */
typedef struct InteropBridge {
    void (*progress)(double percent);          /* 0 to 100 */
    bool (*is_cancelled)(void);                 /* true asks the running call to stop */
    void (*log_info)(const char* text);
    void (*log_memory_error)(const char* text); /* a device allocation failed */
    void (*log_error)(const char* text);
    void (*memory_allocated)(int64_t bytes);
    void (*memory_released)(int64_t bytes);
    void (*reserved)(void);
} InteropBridge;

VELUN_STATIC_ASSERT(sizeof(InteropBridge) == 64, "InteropBridge is 64 bytes");
VELUN_STATIC_ASSERT(offsetof(InteropBridge, progress) == 0, "InteropBridge.progress at 0");
VELUN_STATIC_ASSERT(offsetof(InteropBridge, is_cancelled) == 8, "InteropBridge.is_cancelled at 8");
VELUN_STATIC_ASSERT(offsetof(InteropBridge, log_info) == 16, "InteropBridge.log_info at 16");
VELUN_STATIC_ASSERT(offsetof(InteropBridge, log_memory_error) == 24, "InteropBridge.log_memory_error at 24");
VELUN_STATIC_ASSERT(offsetof(InteropBridge, log_error) == 32, "InteropBridge.log_error at 32");
VELUN_STATIC_ASSERT(offsetof(InteropBridge, memory_allocated) == 40, "InteropBridge.memory_allocated at 40");
VELUN_STATIC_ASSERT(offsetof(InteropBridge, memory_released) == 48, "InteropBridge.memory_released at 48");
VELUN_STATIC_ASSERT(offsetof(InteropBridge, reserved) == 56, "InteropBridge.reserved at 56");

#endif

/* Export and layout macros shared by the public headers. */
#ifndef VELUN_EXPORT_H
#define VELUN_EXPORT_H

#ifdef __cplusplus
#define VELUN_EXTERN_C extern "C"
#define VELUN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VELUN_EXTERN_C
#define VELUN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define VELUN_API VELUN_EXTERN_C __attribute__((visibility("default")))

#endif

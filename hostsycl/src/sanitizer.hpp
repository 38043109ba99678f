// HOSTSYCL_ASAN: defined when AddressSanitizer instruments this build (GCC or Clang).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HOSTSYCL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTSYCL_ASAN 1
#endif
#endif

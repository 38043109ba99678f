// The libraries this build made, loaded once per test program as a host loads them. The GPU one
// exists only where the build has a GPU library.
#pragma once

#include "support/loaded_library.h"

namespace built_libraries {

inline const testing_library::Library& native_library() {
    static const testing_library::Library library(VELUN_NATIVE_FILE);
    return library;
}

inline const testing_library::Library* gpu_library() {
#ifdef VELUN_GPU_FILE
    static const testing_library::Library library(VELUN_GPU_FILE);
    return &library;
#else
    return nullptr;
#endif
}

}  // namespace built_libraries

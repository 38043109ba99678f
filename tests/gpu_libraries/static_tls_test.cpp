// The in-tree runtime keeps its per-worker state in initial-exec TLS, so every library built on it
// is flagged STATIC_TLS. A real SYCL runtime brings its own TLS model, so this holds only here.
#include <dlfcn.h>
#include <link.h>

#include <string>

#include <gtest/gtest.h>

namespace {

const char* const built_libraries[] = {"Velun.AdaptiveCpp.so", "Velun.AdaptiveCpp.HIP.so", "Velun.oneAPI.so"};

// A library loaded with dlopen keeps its thread state in static TLS: its dynamic TLS blocks
// would come from malloc, and the sanitizer build's exit-time leak check can misread one of those
// and crash in its tracer after a run has passed.
TEST(GpuLibraries, ThreadStateIsInStaticTls) {
    for (const char* file : built_libraries) {
        SCOPED_TRACE(file);
        const std::string path = std::string(VELUN_LIB_DIR) + "/" + file;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(handle, nullptr) << dlerror();
        size_t module = 0;
        ASSERT_EQ(dlinfo(handle, RTLD_DI_TLS_MODID, &module), 0) << dlerror();
        link_map* map = nullptr;
        ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0) << dlerror();
        ElfW(Xword) flags = 0;
        for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_FLAGS) flags = d->d_un.d_val;
        dlclose(handle);
        EXPECT_NE(module, 0u) << "the library has no thread-local state to check";
        EXPECT_NE(flags & DF_STATIC_TLS, 0u);
    }
}

}  // namespace

// A stand-in for Velun.Native that misbehaves on purpose, so the tests can see how the host
// treats a library that leaves memory reported or fails a call.
#include <velun/erosion.h>
#include <velun/hydrology.h>

// Reports memory it never releases, and changes one cell so the step has an effect.
VELUN_API bool ParallelErosion_Erode(const ParallelErosionParameters* params, float* g1, float*, float*, float*, float*,
                                     float*, InteropBridge bridge) {
    bridge.memory_allocated(4096);
    bridge.progress(0.0);
    bridge.log_info("stand-in erosion ran");
    if (params && params->width > 0 && params->height > 0) g1[0] += 0.25f;
    return true;
}

// Fails the way the real export reports a failure: a text and result 3.
VELUN_API int32_t HydrologicalCorrection(const HydrologyCorrectionParameters*, float*, InteropBridge bridge) {
    bridge.log_error("Error: stand-in failure");
    return 3;
}

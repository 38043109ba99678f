/*
 * Exports the processor erosion to the host. It checks the parameter block and the grid pointers,
 * copies the parameters, and refuses a run whose memory figure or finest particle batch does not
 * fit. Only then does it call run_native_export, whose callback checks the copy again, builds the
 * erosion over the caller's grids and returns whether erode() finished.
 */
#include <velun/erosion.h>

#include <optional>

#include "erosion/parallel_erosion.h"
#include "interop/native_frame.h"

VELUN_API bool ParallelErosion_Erode(const ParallelErosionParameters* params, float* g1, float* g2, float* g3,
                                     float* g4, float* g5, float* g6, InteropBridge bridge) {
    // g2 is left out because it is the optional spawn mask and may be null.
    if (params == nullptr || g1 == nullptr || g3 == nullptr || g4 == nullptr || g5 == nullptr || g6 == nullptr) {
        return false;
    }
    const parallel_erosion::Parameters local = *params;
    const std::optional<int64_t> figure = velun::memory_figure(local.width, local.height, 80);
    // Refused before the bridge hears anything, not after the coarser levels have run.
    if (!figure || !parallel_erosion::ParallelErosion::batch_fits(local.width, local.height)) return false;
    return velun::run_native_export(bridge, figure, false, [&]() -> bool {
        // The remaining input checks run here, inside the bridge's run.
        if (!parallel_erosion::ParallelErosion::accepts(local)) return false;
        parallel_erosion::ParallelErosion erosion(local, g1, g2, g3, g4, g5, g6, bridge);
        return erosion.erode();
    });
}

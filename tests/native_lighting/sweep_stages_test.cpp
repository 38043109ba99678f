/*
 * Tests split_tasks and the two raytrace stages that drive the line-sweep kernels. split_tasks
 * cuts a count of items into tasks of whole lane groups with a shorter last task. raytrace_shadows
 * turns a set of sun rays into a lit value per cell, and raytrace_ao turns ambient rays into a
 * sky-visibility value. With a single ray, the shadow stage's output is checked against raw
 * sweep_shadows hit counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lighting/lighting_kernels.h"
#include "lighting/ray_sets.h"
#include "lighting/sweep_stages.h"
#include "support/grids.h"

namespace {

using ispc_lighting::split_tasks;

// Example from the table: 100 items split into 16 tasks of 6 items plus a last task of 4, since
// 16*6+4 = 100. For 7168 items, 81*88+40 = 7168.
TEST(TaskSplit, CutsItemsIntoLaneSizedTasks) {
    const struct {
        int32_t items, threads, lanes, chunk, tasks, remainder;
    } cases[] = {
        {100, 8, 8, 6, 17, 4},     // few items: at least one task per thread, the remainder last
        {7168, 8, 8, 88, 82, 40},  // 1024 lines of 7 rays: about sqrt(N) tasks of whole lane groups
        {64, 4, 16, 16, 4, 0},
        {5, 8, 8, 0, 9, 5},  // fewer items than threads: only the last task has any, from item 0
        {0, 4, 8, 0, 4, 0},
    };
    for (const auto& c : cases) {
        const auto s = split_tasks(c.items, c.threads, c.lanes);
        EXPECT_EQ(s.chunk_size, c.chunk) << c.items;
        EXPECT_EQ(s.task_count, c.tasks) << c.items;
        EXPECT_EQ(s.remainder, c.remainder) << c.items;
        int32_t covered = 0;
        for (int32_t t = 0; t < s.task_count; ++t) covered += s.items_of(t);
        EXPECT_EQ(covered, c.items);
        // A remainder of 0 means every task is a full chunk, so there is no short last task to
        // check.
        if (c.remainder > 0) {
            EXPECT_EQ(s.items_of(s.task_count - 1), c.remainder);
        }
    }
    EXPECT_GE(ispc_lighting::hardware_threads(), 1);
}

// Builds sun rays with the fixed scalar 4.0 and returns the number of rays that direct_sun_rays
// reports through `count`.
ispc_lighting::RaySet sun(float x, float y, float z, int32_t mode, int32_t& count) {
    ispc_lighting::RaySet rays;
    const float light[3] = {x, y, z};
    count = int32_t(ispc_lighting::direct_sun_rays(rays, light, mode, 4.0f));
    return rays;
}

TEST(RaytraceShadows, LitFractionPerCell) {
    const int32_t w = 40;
    // The -1 prefill makes any cell the stage leaves unwritten fail the check.
    std::vector<float> flat(size_t(w) * w, 1.0f), shadow(flat.size(), -1.0f);
    int32_t count = 0;
    const auto rays = sun(0.4f, 0.3f, 0.5f, 1, count);
    ispc_lighting::raytrace_shadows(flat.data(), w, 0.5f, rays, count, shadow.data());
    for (float s : shadow) ASSERT_EQ(s, 1.0f);

    // One ray over hills: every cell is 0 or 1, both occur, and the counts are the sweep's own.
    auto hills = test_grids::waves(w, 2, 2.0f, 1.0f, 3.0f);
    for (float& h : hills) h *= 30.0f;
    const auto one = sun(0.8f, 0.1f, 0.15f, 0, count);
    ispc_lighting::raytrace_shadows(hills.data(), w, 0.5f, one, count, shadow.data());
    std::vector<int32_t> hits(flat.size(), 0);
    // A single task (task 0, chunk and count w) covers every line of the one ray.
    lighting_kernels::sweep_shadows(hills.data(), hits.data(), w, one.ray_dx.data(), one.ray_dy.data(),
                                    one.ray_dz.data(), one.ray_offset_x.data(), one.ray_offset_y.data(), 0.5f, 0, w, w);
    int lit = 0;
    for (size_t i = 0; i < shadow.size(); ++i) {
        // With one ray, the lit value of a cell equals its raw hit count, 0 or 1.
        ASSERT_EQ(shadow[i], float(hits[i]));
        lit += shadow[i] == 1.0f;
    }
    EXPECT_GT(lit, 0);
    EXPECT_LT(lit, w * w);
}

TEST(RaytraceAo, OpenFlatGroundSeesNearlyTheWholeSky) {
    const int32_t w = 24;
    std::vector<float> flat(size_t(w) * w, 0.0f), nx(flat.size(), 0.0f), ny(flat.size(), 0.0f),
        nz(flat.size(), 1.0f), ao(flat.size());
    // Ambient sets of levels 0 to 3 over flat ground with upward normals must each give a
    // visibility between 0.96 and 1.
    for (int32_t level = 0; level <= 3; ++level) {
        ispc_lighting::RaySet rays;
        const auto count = ispc_lighting::direct_ambient_rays(rays, level);
        ispc_lighting::raytrace_ao(flat.data(), nx.data(), ny.data(), nz.data(), w, 1.0f, rays, count, ao.data());
        for (float a : ao) {
            ASSERT_GE(a, 0.96f) << level;
            ASSERT_LE(a, 1.0f) << level;
        }
    }
    // Normals facing down make every lit term negative: the occlusion clamps at 0.
    std::fill(nz.begin(), nz.end(), -1.0f);
    ispc_lighting::RaySet rays;
    const auto count = ispc_lighting::direct_ambient_rays(rays, 1);
    ispc_lighting::raytrace_ao(flat.data(), nx.data(), ny.data(), nz.data(), w, 1.0f, rays, count, ao.data());
    for (float a : ao) ASSERT_EQ(a, 0.0f);
}

}  // namespace

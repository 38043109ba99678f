// The command line of the example host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velun_host {

struct Options {
    std::string input;  // 16-bit greyscale PNG; empty: a generated terrain
    int width = 1024;   // generated terrain size
    int height = 1024;
    uint32_t seed = 1;
    std::vector<std::string> steps;  // pipeline, in order
    bool steps_given = false;        // false: the default pipeline, skipping steps not built
    std::string out_dir = "out/velun_host";
    std::string lib_dir;  // empty: beside the executable's build tree
    std::string gpu_library = "Velun.AdaptiveCpp";
    std::string device = "cpu";  // "cpu", a listing index, or a full device id
    bool list_devices = false;
    bool help = false;

    // The terrain's world: heights 0..1 stand for 0..height_scale over a width of extent.
    float extent = 10000.0f;
    float height_scale = 2500.0f;

    float feature_size = 400.0f;  // erosion: world size of the largest features carved
    float erosion_strength = 1.0f;
    float rounds = 1.0f;        // erosion: multiplies the scheduled particle rounds
    float duration = 0.1f;      // thermal: 1 is 2560 rounds on the coarse levels
    float talus_angle = 40.0f;  // thermal: degrees
    int river_sources = 200;
    float river_depth = 0.2f;
    float breach = 0.0f;  // correction: 0 level breach, > 0 sloped, < 0 falling
    int median_radius = 2;
    int median_iterations = 1;
};

// Throws HostError with a one-line reason for an unknown option or a bad value.
Options parse_options(int argc, char** argv);

std::string usage_text();

// The pipeline used when --steps is not given.
std::vector<std::string> default_steps();

}  // namespace velun_host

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

    float path_length = 0.1f;    // flow and colour: a trace's steps in grid widths
    float height_change = 1.0f;  // flow: how much each batch's visits raise the working heights
    float transport_strength = 0.5f;
    float blend_rate = 0.5f;
    float colour_persistence = 0.5f;
    int debris_count = 2000;
    float debris_size = 6.0f;  // largest rock, in cells; the smallest is a quarter of it
    float friction = 0.02f;
    float dune_duration = 0.05f;  // 1 is 2560 iterations
    float repose_angle = 33.0f;   // degrees
    float sand = 0.01f;           // sand layer over the heights, in height units

    // Lighting: the sun's compass direction (0 north, up in the images) and height, in degrees.
    float sun_azimuth = 315.0f;
    float sun_elevation = 35.0f;
    int sun_rays = 2;  // -8 or -4 rays from sub-cell starts, or n rings about a centre ray
    int ambient_level = 1;
    bool shadows = true;
    bool ambient_occlusion = true;
    int first_day = 1;  // sun-light integral: days of the year, 1 .. 365
    int last_day = 365;
    float latitude = 45.0f;
    float extinction = 0.2f;

    float blur_radius = 2.0f;  // cells
    int blur_passes = 2;
    std::string formula = "pow(a, gamma)";
    std::string constants = "gamma=1.5";

    std::string mesh_format = "obj";  // extension of the mesh step's file
    std::string mesh_file;            // raster: a mesh file; empty: the mesh step's mesh
    float raster_scale = 0.5f;        // raster: size on top of the fit to the grid
    float raster_rotation = 30.0f;    // raster: degrees about the vertical
    float raster_base = 0.0f;         // raster: height of the mesh's centre above 0.5
};

// Throws HostError with a one-line reason for an unknown option or a bad value.
Options parse_options(int argc, char** argv);

std::string usage_text();

// The pipeline used when --steps is not given.
std::vector<std::string> default_steps();

}  // namespace velun_host

#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "grid.h"
#include "steps.h"

namespace velun_host {
namespace {

long parse_integer(const std::string& option, const std::string& text, long low, long high) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw HostError(option + ": expected a whole number, got '" + text + "'");
    if (value < low || value > high)
        throw HostError(option + ": " + text + " is outside " + std::to_string(low) + " .. " + std::to_string(high));
    return value;
}

float parse_float(const std::string& option, const std::string& text, bool positive) {
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw HostError(option + ": expected a number, got '" + text + "'");
    if (positive && !(value > 0.0f)) throw HostError(option + ": must be greater than 0, got " + text);
    return value;
}

constexpr long max_side = 16384;
// Beyond these a step runs for days; the libraries refuse far larger totals of rounds.
constexpr float max_rounds = 1000.0f;
constexpr float max_duration = 100.0f;

std::string format_number(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(value));
    return text;
}

void parse_size(const std::string& text, Options& o) {
    const auto x = text.find('x');
    if (x == std::string::npos) {
        o.width = o.height = int(parse_integer("--size", text, 1, max_side));
    } else {
        o.width = int(parse_integer("--size", text.substr(0, x), 1, max_side));
        o.height = int(parse_integer("--size", text.substr(x + 1), 1, max_side));
    }
}

// A number in [low, high], or in [low, high) when `below_high`; the message names the bounds.
float parse_bounded(const std::string& option, const std::string& text, float low, float high, bool below_high) {
    const float value = parse_float(option, text, false);
    if (value < low || value > high || (below_high && value == high)) {
        throw HostError(option + ": must be at least " + format_number(low) +
                        (below_high ? " and below " : " and at most ") + format_number(high) + ", got " + text);
    }
    return value;
}

std::vector<std::string> split_steps(const std::string& text) {
    std::vector<std::string> steps;
    if (text == "none") return steps;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (item.empty()) throw HostError("--steps: empty step name in '" + text + "'");
        if (!find_step(item)) {
            std::string known;
            for (const auto& s : all_steps())
                known += std::string(known.empty() ? "" : ", ") + s.name;
            throw HostError("--steps: unknown step '" + item + "' (steps: " + known + ", or none)");
        }
        steps.push_back(item);
    }
    if (steps.empty()) throw HostError("--steps: no step given (use 'none' for no step)");
    return steps;
}

}  // namespace

std::vector<std::string> default_steps() {
    return {"erode", "thermal", "correct", "rivers"};
}

Options parse_options(int argc, char** argv) {
    Options o;
    o.steps = default_steps();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        const auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        auto next = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= argc) throw HostError(arg + ": missing value");
            return argv[++i];
        };
        auto no_value = [&] {
            if (has_value) throw HostError(arg + ": takes no value");
        };
        if (arg == "-h" || arg == "--help") {
            no_value();
            o.help = true;
        } else if (arg == "--list-devices") {
            no_value();
            o.list_devices = true;
        } else if (arg == "--input" || arg == "-i") {
            o.input = next();
            if (o.input.empty()) throw HostError("--input: empty file name");
        } else if (arg == "--size") {
            parse_size(next(), o);
        } else if (arg == "--seed") {
            o.seed = uint32_t(parse_integer(arg, next(), 0, 4294967295L));
        } else if (arg == "--steps") {
            o.steps = split_steps(next());
            o.steps_given = true;
        } else if (arg == "--out" || arg == "-o") {
            o.out_dir = next();
            if (o.out_dir.empty()) throw HostError("--out: empty folder name");
        } else if (arg == "--lib-dir") {
            o.lib_dir = next();
        } else if (arg == "--gpu-library") {
            o.gpu_library = next();
        } else if (arg == "--device") {
            o.device = next();
            if (o.device.empty()) throw HostError("--device: empty device id");
        } else if (arg == "--extent") {
            o.extent = parse_float(arg, next(), true);
        } else if (arg == "--height-scale") {
            o.height_scale = parse_float(arg, next(), true);
        } else if (arg == "--feature-size") {
            o.feature_size = parse_float(arg, next(), true);
        } else if (arg == "--erosion-strength") {
            o.erosion_strength = parse_float(arg, next(), false);
        } else if (arg == "--rounds") {
            o.rounds = parse_bounded(arg, next(), 0.0f, max_rounds, false);
        } else if (arg == "--duration") {
            o.duration = parse_bounded(arg, next(), 0.0f, max_duration, false);
        } else if (arg == "--talus-angle") {
            o.talus_angle = parse_bounded(arg, next(), 0.0f, 90.0f, true);
        } else if (arg == "--river-sources") {
            o.river_sources = int(parse_integer(arg, next(), 0, 100000));
        } else if (arg == "--river-depth") {
            o.river_depth = parse_float(arg, next(), false);
        } else if (arg == "--breach") {
            o.breach = parse_float(arg, next(), false);
        } else if (arg == "--median-radius") {
            o.median_radius = int(parse_integer(arg, next(), 1, 8));
        } else if (arg == "--median-iterations") {
            o.median_iterations = int(parse_integer(arg, next(), 0, 1000));
        } else {
            throw HostError("unknown option '" + std::string(argv[i]) + "' (see --help)");
        }
    }
    return o;
}

std::string usage_text() {
    std::string steps;
    for (const auto& s : all_steps())
        steps += std::string("  ") + s.name + std::string(12 - std::string(s.name).size(), ' ') + s.summary + " (" +
                 s.export_name + (s.library == Library::native ? ", Velun.Native" : ", GPU library") + ")\n";
    std::string defaults;
    for (const auto& s : default_steps())
        defaults += (defaults.empty() ? "" : ",") + s;
    return "usage: velun_host [options]\n"
           "Runs a pipeline of the Velun compute exports on a heightmap, loading the libraries at run time,\n"
           "and writes every output grid as a 16-bit PNG and an 8-bit preview PNG.\n"
           "\n"
           "  --input FILE          16-bit greyscale PNG heightmap (default: a generated fractal terrain)\n"
           "  --size N | WxH        size of the generated terrain, sides 1 .. 16384 (default 1024)\n"
           "  --seed N              seed of the terrain and of the steps (default 1)\n"
           "  --steps A,B,...       pipeline to run, in order, or 'none' (default " +
           defaults +
           ";\n"
           "                        default steps whose export is not built are skipped)\n"
           "  --out DIR             output folder (default out/velun_host)\n"
           "  --lib-dir DIR         folder of Velun.Native.so and the GPU library (default: the build's lib/)\n"
           "  --gpu-library NAME    GPU library to load (default Velun.AdaptiveCpp)\n"
           "  --device ID           device of the GPU steps: 'cpu', an index from --list-devices, or a full\n"
           "                        device id as listed (trailing spaces of its fields may be left out;\n"
           "                        default cpu)\n"
           "  --list-devices        list the GPU library's devices with their ids and exit\n"
           "  --extent X            world width of the grid (default 10000)\n"
           "  --height-scale X      world height of a height of 1 (default 2500)\n"
           "  --feature-size X      world size of the largest eroded or weathered features (default 400)\n"
           "  --erosion-strength X  particle erosion strength (default 1)\n"
           "  --rounds X            multiplies the particle erosion's rounds, 0 .. 1000 (default 1)\n"
           "  --duration X          thermal weathering duration, 0 .. 100 (default 0.1)\n"
           "  --talus-angle DEG     angle of repose of loose material, 0 to below 90 (default 40)\n"
           "  --river-sources N     river sources (default 200)\n"
           "  --river-depth X       river bed depth (default 0.2)\n"
           "  --breach X            depression breach: 0 level, > 0 sloped, < 0 falling (default 0)\n"
           "  --median-radius N     median filter radius, 1 .. 8 (default 2)\n"
           "  --median-iterations N median filter passes (default 1)\n"
           "  -h, --help            this text\n"
           "\n"
           "Steps:\n" +
           steps +
           "\n"
           "Ctrl-C stops the running step cleanly; the grids it has so far are written.\n"
           "Exit status: 0 done, 1 error (one line on standard error, nothing written for bad input),\n"
           "130 cancelled.\n";
}

}  // namespace velun_host

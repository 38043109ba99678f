/*
 * Turns the command line into an Options record. The parser walks the arguments once and splits
 * any "--name=value" into a name and an inline value. It sends each option to a branch that parses
 * and range-checks the value, and options it does not know go to a second matcher for the step
 * options. Every bad value or unknown option throws HostError with a one-line reason naming the
 * option. After the loop one check ties the raster step to a mesh source, and usage_text builds
 * the help from the same step table and default pipeline the parser uses.
 */
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "grid.h"
#include "steps.h"

namespace velun_host {
namespace {

// Reads base-10 text with strtol and rejects empty text, trailing characters and values outside
// long, then enforces the inclusive range [low, high]. For example "12x" stops at 'x' and is
// refused as not a whole number, while "70000" against 0 .. 65535 gets the out-of-range message.
long parse_integer(const std::string& option, const std::string& text, long low, long high) {
    // strtol only sets errno on overflow, so a stale ERANGE left by an earlier call would
    // otherwise reject a valid number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The empty check is needed because strtol on "" returns 0 with end already at the terminator,
    // so an empty value would pass as 0.
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw HostError(option + ": expected a whole number, got '" + text + "'");
    if (value < low || value > high)
        throw HostError(option + ": " + text + " is outside " + std::to_string(low) + " .. " + std::to_string(high));
    return value;
}

// strtof accepts "inf" and "nan", so the isfinite test is what keeps them out. `positive` then
// demands a value above 0, and 0 itself is refused.
float parse_float(const std::string& option, const std::string& text, bool positive) {
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw HostError(option + ": expected a number, got '" + text + "'");
    if (positive && !(value > 0.0f)) throw HostError(option + ": must be greater than 0, got " + text);
    return value;
}

// Upper bound of each side given to --size, so a square terrain holds at most 16384 x 16384 cells.
constexpr long max_side = 16384;
// Beyond these a step runs for days; the libraries refuse far larger totals of rounds.
constexpr float max_rounds = 1000.0f;
// Shared by --duration and --dune-duration.
constexpr float max_duration = 100.0f;

// "%g" gives the short form used in error messages, so 1.0f prints as "1" and 0.5f as "0.5".
std::string format_number(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(value));
    return text;
}

// A bare "N" sets both sides, and "WxH" splits at the first 'x'. For example "800x600" gives 800
// by 600, "x600" fails on the empty width, and "800x600x2" fails because "600x2" has trailing
// text.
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
    // Any finite number passes parse_float here and the bounds are checked after. With below_high,
    // 90 is refused for a 0 .. 90 angle while 89.9 passes.
    const float value = parse_float(option, text, false);
    if (value < low || value > high || (below_high && value == high)) {
        throw HostError(option + ": must be at least " + format_number(low) +
                        (below_high ? " and below " : " and at most ") + format_number(high) + ", got " + text);
    }
    return value;
}

// Built once on first use. The list must stay in step with the literal list in the --mesh-format
// error message.
const std::vector<std::string>& mesh_formats() {
    static const std::vector<std::string> formats = {"obj", "ply", "stl", "gltf", "glb"};
    return formats;
}

// "none" gives an empty pipeline and "all" gives every known step in table order. Otherwise the
// comma list is kept in the given order, and repeats are kept too. A trailing comma is accepted
// ("erode," gives just erode) because getline finds nothing after it, but "erode,,shade" hits the
// empty-item error.
std::vector<std::string> split_steps(const std::string& text) {
    std::vector<std::string> steps;
    if (text == "none") return steps;
    if (text == "all") {
        for (const auto& s : all_steps())
            steps.push_back(s.name);
        return steps;
    }
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (item.empty()) throw HostError("--steps: empty step name in '" + text + "'");
        if (!find_step(item)) {
            // The list of known names is built only on the error path, for the message.
            std::string known;
            for (const auto& s : all_steps())
                known += std::string(known.empty() ? "" : ", ") + s.name;
            throw HostError("--steps: unknown step '" + item + "' (steps: " + known + ", or all, or none)");
        }
        steps.push_back(item);
    }
    // Reached for an empty --steps value, since getline then yields no item at all.
    if (steps.empty()) throw HostError("--steps: no step given (use 'none' for no step)");
    return steps;
}

// Without --mesh the raster step draws the mesh an earlier mesh step made.
void check_raster_has_a_mesh(const Options& o) {
    // An explicit --mesh file satisfies the raster step wherever it sits. Otherwise the steps are
    // scanned in order, so "mesh,raster" passes and "raster,mesh" throws.
    if (!o.mesh_file.empty()) return;
    for (const auto& step : o.steps) {
        if (step == "mesh") return;
        if (step == "raster") throw HostError("step raster needs --mesh FILE or a mesh step before it");
    }
}

}  // namespace

// Also used by usage_text, so the help shows the same default pipeline that parse_options starts
// from.
std::vector<std::string> default_steps() {
    return {"erode", "thermal", "correct", "rivers", "flow", "shade"};
}

namespace {

// The options of the steps beyond the terrain tools; false when `arg` is none of them.
bool parse_step_option(const std::string& arg, const std::function<std::string()>& next,
                       const std::function<void()>& no_value, Options& o) {
    // `next` returns the inline "=value" or takes the following argument, and throws when there is
    // none. `no_value` throws when a flag was given "=value". Returning false lets the caller
    // report the option as unknown.
    if (arg == "--path-length") {
        o.path_length = parse_bounded(arg, next(), 0.0f, 16.0f, false);
    } else if (arg == "--height-change") {
        o.height_change = parse_bounded(arg, next(), 0.0f, 100.0f, false);
    } else if (arg == "--transport-strength") {
        o.transport_strength = parse_bounded(arg, next(), 0.0f, 100.0f, false);
    } else if (arg == "--blend-rate") {
        o.blend_rate = parse_bounded(arg, next(), 0.0f, 1.0f, false);
    } else if (arg == "--colour-persistence") {
        o.colour_persistence = parse_bounded(arg, next(), 0.0f, 1.0f, false);
    } else if (arg == "--debris-count") {
        o.debris_count = int(parse_integer(arg, next(), 0, 1000000));
    } else if (arg == "--debris-size") {
        o.debris_size = parse_bounded(arg, next(), 0.5f, 64.0f, false);
    } else if (arg == "--friction") {
        o.friction = parse_bounded(arg, next(), 0.0f, 10.0f, false);
    } else if (arg == "--dune-duration") {
        o.dune_duration = parse_bounded(arg, next(), 0.0f, max_duration, false);
    } else if (arg == "--repose-angle") {
        // below_high keeps 90 degrees itself out of range.
        o.repose_angle = parse_bounded(arg, next(), 0.0f, 90.0f, true);
    } else if (arg == "--sand") {
        o.sand = parse_bounded(arg, next(), 0.0f, 1.0f, false);
    } else if (arg == "--sun-azimuth") {
        o.sun_azimuth = parse_bounded(arg, next(), 0.0f, 360.0f, false);
    } else if (arg == "--sun-elevation") {
        o.sun_elevation = parse_bounded(arg, next(), 0.0f, 90.0f, false);
    } else if (arg == "--sun-rays") {
        // The range check catches values like 18 or -9 first. The next check then refuses the
        // negatives in between, so -5 passes the range but is rejected, leaving -8, -4 and 0 ..
        // 17.
        const std::string text = next();
        const long rays = parse_integer(arg, text, -8, 17);
        if (rays < 0 && rays != -8 && rays != -4)
            throw HostError(arg + ": must be -8, -4 or 0 .. 17, got " + text);
        o.sun_rays = int(rays);
    } else if (arg == "--ambient-level") {
        o.ambient_level = int(parse_integer(arg, next(), 0, 5));
    } else if (arg == "--no-shadows") {
        no_value();
        o.shadows = false;
    } else if (arg == "--no-occlusion") {
        no_value();
        o.ambient_occlusion = false;
    } else if (arg == "--first-day") {
        // The first and last day are checked only on their own. Neither is compared with the
        // other, so a last day before the first day is accepted.
        o.first_day = int(parse_integer(arg, next(), 1, 365));
    } else if (arg == "--last-day") {
        o.last_day = int(parse_integer(arg, next(), 1, 365));
    } else if (arg == "--latitude") {
        o.latitude = parse_bounded(arg, next(), -90.0f, 90.0f, false);
    } else if (arg == "--extinction") {
        o.extinction = parse_bounded(arg, next(), 0.0f, 10.0f, false);
    } else if (arg == "--blur-radius") {
        o.blur_radius = parse_bounded(arg, next(), 0.0f, 1024.0f, false);
    } else if (arg == "--blur-passes") {
        o.blur_passes = int(parse_integer(arg, next(), 0, 16));
    } else if (arg == "--formula") {
        o.formula = next();
        // find_first_not_of gives npos for both an empty and an all-blank formula, so both are
        // refused.
        if (o.formula.find_first_not_of(" \t") == std::string::npos) throw HostError("--formula: empty formula");
    } else if (arg == "--constants") {
        // Taken as given; its text is not checked here.
        o.constants = next();
    } else if (arg == "--mesh-format") {
        const std::string format = next();
        const auto& known = mesh_formats();
        // The comparison is exact and case-sensitive, so "OBJ" is refused.
        if (std::find(known.begin(), known.end(), format) == known.end())
            throw HostError("--mesh-format: '" + format + "' is not one of obj, ply, stl, gltf, glb");
        o.mesh_format = format;
    } else if (arg == "--mesh") {
        o.mesh_file = next();
        // access checks that the file is readable now, so a bad path fails before any step runs.
        if (o.mesh_file.empty() || access(o.mesh_file.c_str(), R_OK) != 0)
            throw HostError("--mesh: cannot read '" + o.mesh_file + "'");
    } else if (arg == "--raster-scale") {
        o.raster_scale = parse_bounded(arg, next(), 0.01f, 10.0f, false);
    } else if (arg == "--raster-rotation") {
        o.raster_rotation = parse_bounded(arg, next(), -360.0f, 360.0f, false);
    } else if (arg == "--raster-base") {
        o.raster_base = parse_bounded(arg, next(), -1.0f, 1.0f, false);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Starts from the member defaults of Options plus the default pipeline. A later occurrence of an
// option overwrites an earlier one, and steps_given records that --steps replaced the default
// list.
Options parse_options(int argc, char** argv) {
    Options o;
    o.steps = default_steps();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        const auto eq = arg.find('=');
        // Only "--" options are split, and only at the first '='. "--constants=gamma=1.5" gives
        // the value "gamma=1.5", while "-i=x" stays whole and is reported as unknown.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Consuming the following argument advances i, so the loop does not read that value again
        // as an option. The value is taken as it is, so "--out --seed" sets the output folder to
        // "--seed".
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
            // The range covers every uint32_t value, so the cast keeps the number as given.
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
            // Extent, height scale and feature size must be above 0. Erosion strength, river depth
            // and breach accept any finite number, negatives included.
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
        } else if (!parse_step_option(arg, next, no_value, o)) {
            throw HostError("unknown option '" + std::string(argv[i]) + "' (see --help)");
        }
    }
    // Runs after the loop so option order does not matter: a --mesh given after --steps still
    // counts.
    check_raster_has_a_mesh(o);
    return o;
}

// Each step line pads its name to 12 characters so the summaries line up. It then shows the step's
// export and which library provides it.
std::string usage_text() {
    std::string steps;
    for (const auto& s : all_steps())
        steps += std::string("  ") + s.name + std::string(12 - std::string(s.name).size(), ' ') + s.summary + " (" +
                 s.export_name + (s.library == Library::native ? ", Velun.Native" : ", GPU library") + ")\n";
    std::string defaults;
    // The default pipeline is joined with commas, the same form --steps accepts.
    for (const auto& s : default_steps())
        defaults += (defaults.empty() ? "" : ",") + s;
    return "usage: velun_host [options]\n"
           "Runs a pipeline of the Velun compute exports on a heightmap, loading the libraries at run time,\n"
           "and writes every output grid as a 16-bit PNG and an 8-bit preview PNG.\n"
           "\n"
           "  --input FILE          16-bit greyscale PNG heightmap (default: a generated fractal terrain)\n"
           "  --size N | WxH        size of the generated terrain, sides 1 .. 16384 (default 1024)\n"
           "  --seed N              seed of the terrain and of the steps (default 1)\n"
           "  --steps A,B,...       pipeline to run, in order, 'all' or 'none' (default " +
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
           "  --path-length X       flow and colour: a trace's length in grid widths, 0 .. 16 (default 0.1)\n"
           "  --height-change X     flow and colour: how much each batch's visits raise the traced heights,\n"
           "                        0 .. 100"
           " (default 1)\n"
           "  --transport-strength X  colour: strength of the carried colour, 0 .. 100 (default 0.5)\n"
           "  --blend-rate X        colour: how far a batch moves a colour toward the carried one, 0 .. 1\n"
           "                        (default 0.5)\n"
           "  --colour-persistence X  colour: 0 re-reads the colour every step, 1 keeps it, 0 .. 1 (default 0.5)\n"
           "  --debris-count N      debris: rocks, 0 .. 1000000 (default 2000)\n"
           "  --debris-size X       debris: largest rock in cells, 0.5 .. 64; the smallest is a quarter of it\n"
           "                        (default 6)\n"
           "  --friction X          debris: friction of the slide, 0 .. 10 (default 0.02)\n"
           "  --dune-duration X     dunes: 1 is 2560 iterations, 0 .. 100 (default 0.05)\n"
           "  --repose-angle DEG    dunes: angle of repose of sand, 0 to below 90 (default 33)\n"
           "  --sand X              dunes: sand layer laid over the heights, 0 .. 1 (default 0.01)\n"
           "  --sun-azimuth DEG     lighting: compass direction of the sun, 0 north (up) .. 360 (default 315)\n"
           "  --sun-elevation DEG   lighting: height of the sun above the horizon, 0 .. 90 (default 35)\n"
           "  --sun-rays N          lighting: shadow rays, -8 or -4 from sub-cell starts, or 0 .. 17 rings\n"
           "                        about a centre ray (default 2)\n"
           "  --ambient-level N     lighting: ambient occlusion ray set level, 0 .. 5 (default 1)\n"
           "  --no-shadows          lighting: no cast shadows\n"
           "  --no-occlusion        lighting: no ambient occlusion (with --no-shadows, any grid shape)\n"
           "  --first-day N         sunlight: first day of the year, 1 .. 365 (default 1)\n"
           "  --last-day N          sunlight: last day, 1 .. 365; before --first-day runs over the year's end\n"
           "                        (default 365)\n"
           "  --latitude DEG        sunlight: -90 .. 90 (default 45)\n"
           "  --extinction X        sunlight: atmospheric extinction, 0 .. 10 (default 0.2)\n"
           "  --blur-radius X       blur: box radius in cells, 0 .. 1024 (default 2)\n"
           "  --blur-passes N       blur: passes, 0 .. 16 (default 2)\n"
           "  --formula TEXT        formula: expression of a (the heights), x and y (0 .. 1) and the constants\n"
           "                        (default pow(a, gamma))\n"
           "  --constants TEXT      formula: name=value;name=value (default gamma=1.5)\n"
           "  --mesh-format EXT     mesh: file format, obj, ply, stl, gltf or glb (default obj)\n"
           "  --mesh FILE           raster: mesh file to draw (default: the mesh step's mesh)\n"
           "  --raster-scale X      raster: size on top of the fit to the grid, 0.01 .. 10 (default 0.5)\n"
           "  --raster-rotation DEG raster: turn about the vertical, -360 .. 360 (default 30)\n"
           "  --raster-base X       raster: height of the mesh's centre above 0.5, -1 .. 1 (default 0)\n"
           "  -h, --help            this text\n"
           "\n"
           "Steps:\n" +
           steps +
           "\n"
           "Ctrl-C stops the running step cleanly; the grids it has so far are written. A step whose export\n"
           "does not ask for cancel finishes first, and the pipeline stops after it.\n"
           "Exit status: 0 done, 1 error (one line on standard error, nothing written for bad input),\n"
           "130 cancelled.\n";
}

}  // namespace velun_host

// Drives the built velun_host as a separate process, exactly as a user runs it, and checks
// what it leaves behind: exit status, messages, and the images it wrote.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_check.h"

// posix_spawn is handed this process's own environment, so the host runs with the same variables
// as the test binary.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Outcome of one host run. exit_code stays -1 when the host could not be started or ended neither
// by exiting nor by a signal; err then holds the spawn error text instead of captured output.
struct HostRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Reads a whole file into a string. A file that cannot be opened gives an empty string rather than
// an error, so a missing capture shows up as empty output in the failure message.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the null-terminated char* array posix_spawn wants, pointing straight into the strings of
// args. args must stay alive and unchanged until the spawn is done, or the pointers dangle. It
// takes a non-const vector because only a non-const string's data() yields char*.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Turns a waitpid status into a shell-style code. A normal exit gives its status. A death by
// signal gives 128 plus the signal number, so SIGINT (2) gives 130, which the cancel test expects,
// and SIGKILL (9) gives 137. Anything else gives -1.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A fresh folder per test, kept after the run for inspection.
fs::path run_folder() {
    // Parameterised tests have a '/' in their suite and test names, for example
    // "ExampleHost/PipelineStep" and "WritesEveryGridAtTheGridSizeWithBalancedMemory/erode". Each
    // '/' becomes '_' so every test gets one folder level. The folder is emptied first, so files
    // from an earlier run cannot satisfy or spoil checks such as the file count.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const fs::path folder = fs::path(VELUN_TEST_RUNS) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Runs the host once and waits for it. The executable path is put in front as argv[0], stdin comes
// from /dev/null so the host can never block on input, and stdout and stderr go to truncated files
// in the test folder, where they stay after the test. There is no timeout: a host that hangs hangs
// the test.
HostRun run_host(std::vector<std::string> args, const fs::path& folder) {
    args.insert(args.begin(), VELUN_HOST_EXE);
    const std::string out_path = (folder / "stdout.txt").string();
    const std::string err_path = (folder / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto argv = argv_of(args);
    pid_t pid = 0;
    HostRun run;
    // posix_spawn takes argv[0] as a path and does no PATH search, so VELUN_HOST_EXE has to name
    // the file itself. Its return value is an error number, not -1 with errno, which is why
    // strerror is applied to it directly.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return run;
    }
    int status = 0;
    // The capture files are read only after the host has ended, so they hold its complete output.
    waitpid(pid, &status, 0);
    run.exit_code = exit_code_of(status);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

// Both captured streams in one text, attached to failed expectations so a failure shows what the
// host printed.
std::string describe(const HostRun& run) {
    return "stdout:\n" + run.out + "\nstderr:\n" + run.err;
}

// Counts newline characters. An error message that ends in '\n' counts as one line, while text
// after the last newline is not counted.
size_t line_count(const std::string& text) {
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Whether the built library exports `name`: a step whose export has not landed yet is skipped,
// a library that does not load at all is a failure.
enum class Export { present, missing, no_library };

// Loads "<VELUN_LIB_DIR>/<library>.so" (for example Velun.Native.so) and looks up one symbol.
// RTLD_NOW resolves every symbol at load, so a library with unresolved dependencies counts as not
// loading instead of failing later inside the host. Because of RTLD_NODELETE, dlclose only drops
// this reference and the library stays mapped.
Export find_export(const char* library, const char* name) {
    const std::string path = std::string(VELUN_LIB_DIR) + "/" + library + ".so";
    // Kept loaded, as the host keeps it: what the library allocates at load stays reachable.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // A library that does not load at all is reported separately, so REQUIRE_EXPORT can fail the
    // test instead of skipping it.
    if (!handle) return Export::no_library;
    const bool found = dlsym(handle, name) != nullptr;
    dlclose(handle);
    return found ? Export::present : Export::missing;
}

#ifdef VELUN_GPU_LIBRARY
// The GPU library's name when the build defines one.
constexpr const char* gpu_library = VELUN_GPU_LIBRARY;
#else
// Without a GPU library this is null: REQUIRE_EXPORT then skips every GPU case, and the
// default-pipeline test leaves out its shaded-preview check.
constexpr const char* gpu_library = nullptr;
#endif

// Skips (with the reason) when the step's export is not in this build; fails when the library
// itself cannot be loaded.
#define REQUIRE_EXPORT(gpu, name)                                                                     \
    do {                                                                                              \
        const char* library_ = (gpu) ? gpu_library : "Velun.Native";                                  \
        if (!library_) GTEST_SKIP() << "this build has no GPU library";                               \
        const Export e_ = find_export(library_, name);                                                \
        ASSERT_NE(e_, Export::no_library) << library_ << " does not load from " << VELUN_LIB_DIR;     \
        if (e_ == Export::missing) GTEST_SKIP() << library_ << " does not export " << name << " yet"; \
    } while (0)

// Checks a written PNG's size, bit depth and colour type; in PNG, colour type 0 is greyscale and 2
// is RGB. A failed read returns from this helper only, so the caller goes on and the remaining
// checks on that image are skipped.
void expect_image(const fs::path& path, uint32_t width, uint32_t height, int depth, int colour_type = 0) {
    const PngFacts png = read_png(path.string());
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, width) << path;
    EXPECT_EQ(png.height, height) << path;
    EXPECT_EQ(png.bit_depth, depth) << path;
    EXPECT_EQ(png.colour_type, colour_type) << path << (colour_type ? " is not RGB" : " is not greyscale");
}

// An RGB preview of three grids that differ somewhere: not a grey image, not one colour.
void expect_colour_preview(const fs::path& path, uint32_t width, uint32_t height) {
    // The header check runs before the pixels are read, so a wrong size or type is reported first.
    // The pixels then have to be exactly width × height × 3 bytes.
    expect_image(path, width, height, 8, 2);
    const PngFacts png = read_png(path.string());
    ASSERT_EQ(png.samples.size(), size_t(width) * height * 3) << path;
    // tinted becomes true if any pixel has unequal channels. varied becomes true if any pixel's
    // red differs from the first pixel's red. An image that is (10,20,30) everywhere is tinted but
    // fails as one colour.
    bool tinted = false, varied = false;
    for (size_t i = 0; i < png.samples.size(); i += 3) {
        tinted |= png.samples[i] != png.samples[i + 1] || png.samples[i + 1] != png.samples[i + 2];
        varied |= png.samples[i] != png.samples[0];
    }
    EXPECT_TRUE(tinted) << path << " is grey";
    EXPECT_TRUE(varied) << path << " is one colour";
}

// Counts only the regular files directly in the folder; subfolders and what they hold are not
// counted.
int file_count(const fs::path& folder) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        files += entry.is_regular_file();
    return files;
}

// One single-step run: the step word passed to --steps, whether its export lives in the GPU
// library, that export's name, the grid size, the base names of the grids it writes, how many
// allocations the balanced-memory line must name, extra command-line options, and which grids also
// get an RGB preview.
struct StepCase {
    const char* step;
    bool gpu;
    const char* export_name;
    uint32_t width, height;
    std::vector<const char*> grids;
    int allocations;  // memory_allocated calls the step's export makes
    std::vector<std::string> extra;
    std::vector<const char*> rgb = {};  // 8-bit RGB previews of three of the grids
};

// Lets gtest print a parameter as its step word instead of a byte dump.
std::ostream& operator<<(std::ostream& os, const StepCase& c) {
    return os << c.step;
}

class PipelineStep : public ::testing::TestWithParam<StepCase> {};

// The host runs the one step with seed 7. Every grid must come out as a 16-bit image and an 8-bit
// greyscale preview, both at the grid size. The input heights must be written too. Memory reports
// must balance, stderr must hold no warning, progress must reach 100 %, and the step must visibly
// change something.
TEST_P(PipelineStep, WritesEveryGridAtTheGridSizeWithBalancedMemory) {
    const StepCase& c = GetParam();
    REQUIRE_EXPORT(c.gpu, c.export_name);
    const fs::path folder = run_folder();
    const fs::path out = folder / "out";
    std::vector<std::string> args = {"--size",  std::to_string(c.width) + "x" + std::to_string(c.height),
                                     "--seed",  "7",
                                     "--steps", c.step,
                                     "--out",   out.string()};
    // Step-specific options go after the common ones, for example a short --duration so the
    // thermal step ends quickly.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const HostRun run = run_host(args, folder);
    ASSERT_EQ(run.exit_code, 0) << describe(run);

    // The step is the only one in the run, so its files carry number 01; the input heights carry
    // 00.
    const std::string prefix = std::string("01_") + c.step + "_";
    for (const char* grid : c.grids) {
        expect_image(out / (prefix + grid + ".png"), c.width, c.height, 16);
        expect_image(out / (prefix + grid + "_preview.png"), c.width, c.height, 8);
    }
    for (const char* rgb : c.rgb)
        expect_colour_preview(out / (prefix + rgb + "_preview.png"), c.width, c.height);
    expect_image(out / "00_input_heights.png", c.width, c.height, 16);
    // Two images per grid, the RGB previews and the input pair, and nothing else.
    EXPECT_EQ(size_t(file_count(out)), 2 * c.grids.size() + c.rgb.size() + 2);

    // The count in this line has to equal the number of memory_allocated reports the export makes:
    // 1 for most steps, 0 for correct, median, debris, blur and formula.
    EXPECT_NE(run.out.find("Memory reports balanced: " + std::to_string(c.allocations) + " allocation(s)"),
              std::string::npos)
        << describe(run);
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << describe(run);
    // A finished step's progress ends at 100 %, whatever the export's last report was.
    char last_line[64];
    // Builds the step word left-aligned in 10 columns after two spaces, then "100.0 %", with %%
    // giving the literal percent sign. For "erode" this is "  erode      100.0 %"; for "gpu-erode"
    // it is "  gpu-erode  100.0 %".
    std::snprintf(last_line, sizeof last_line, "  %-10s 100.0 %%", c.step);
    EXPECT_NE(run.out.find(last_line), std::string::npos) << describe(run);
    // Small grids are reported at the libraries' 64 MiB floor.
    EXPECT_NE(run.out.find(c.allocations ? "memory reported 64.0 MiB" : "memory reported none"), std::string::npos)
        << describe(run);

    // The step really ran: its heights differ from the input's, or, for a step that only reads
    // them, its first grid is not one flat value.
    const PngFacts before = read_png((out / "00_input_heights.png").string());
    // A step that writes heights must leave them different from the input's. Steps without a
    // heights grid (flow, colour, shade, shade-cpu, sunlight) are checked on their first grid
    // instead.
    if (std::find_if(c.grids.begin(), c.grids.end(), [](const char* g) { return std::string(g) == "heights"; }) !=
        c.grids.end()) {
        const PngFacts after = read_png((out / (prefix + "heights.png")).string());
        ASSERT_TRUE(before.ok && after.ok);
        // Compares the whole sample vectors, so a single changed cell is enough to pass.
        EXPECT_NE(before.samples, after.samples) << c.step << " left the heights unchanged";
    } else {
        const PngFacts first = read_png((out / (prefix + c.grids[0] + ".png")).string());
        ASSERT_TRUE(first.ok);
        // The lowest and highest samples of the first grid; equal values mean the grid is one flat
        // value.
        const auto [low, high] = std::minmax_element(first.samples.begin(), first.samples.end());
        EXPECT_LT(*low, *high) << c.step << " wrote a flat " << c.grids[0];
    }
}

// Steps that accept any grid shape run at 96 × 64, so a swapped width and height would show in the
// image sizes; steps that need a square grid run at 64 × 64. The name generator turns '-' into '_'
// because gtest allows only letters, digits and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(ExampleHost, PipelineStep,
                         ::testing::Values(StepCase{"erode",
                                                    false,
                                                    "ParallelErosion_Erode",
                                                    96,
                                                    64,
                                                    {"heights", "flow", "deposition", "activity", "erosion"},
                                                    1,
                                                    {}},
                                           StepCase{"gpu-erode",
                                                    true,
                                                    "ParallelErosionSimulation",
                                                    96,
                                                    64,
                                                    {"heights", "flow", "deposition", "erosion"},
                                                    1,
                                                    {}},
                                           StepCase{"thermal",
                                                    true,
                                                    "ThermalSimulation",
                                                    96,
                                                    64,
                                                    {"heights", "loose", "weathering"},
                                                    1,
                                                    {"--duration", "0.05"}},
                                           StepCase{
                                               "correct", false, "HydrologicalCorrection", 64, 64, {"heights"}, 0, {}},
                                           StepCase{"rivers",
                                                    false,
                                                    "Rivers",
                                                    64,
                                                    64,
                                                    {"heights", "river_mask", "river_depth", "water_surface",
                                                     "direction_r", "direction_g", "direction_b"},
                                                    1,
                                                    {}},
                                           StepCase{"median", true, "MedianFilter", 64, 64, {"heights"}, 0, {}},
                                           StepCase{"flow", true, "FlowSimulation", 96, 64, {"flow"}, 1, {}},
                                           StepCase{"colour",
                                                    true,
                                                    "ColorTransportSimulation",
                                                    96,
                                                    64,
                                                    {"colour_r", "colour_g", "colour_b"},
                                                    1,
                                                    {},
                                                    {"colour"}},
                                           StepCase{"debris",
                                                    true,
                                                    "DebrisSimulation",
                                                    64,
                                                    64,
                                                    {"heights", "pieces", "mask", "trail"},
                                                    0,
                                                    {"--debris-count", "300"}},
                                           StepCase{"dunes",
                                                    true,
                                                    "DuneSimulation",
                                                    64,
                                                    64,
                                                    {"heights", "sand", "streamlines"},
                                                    1,
                                                    {"--dune-duration", "0.01"}},
                                           StepCase{"shade",
                                                    true,
                                                    "Shade",
                                                    64,
                                                    64,
                                                    {"diffuse", "shadow", "occlusion", "light_r", "light_g", "light_b"},
                                                    1,
                                                    {},
                                                    {"light"}},
                                           // Without the sweeps any grid shape is lit.
                                           StepCase{"shade-cpu",
                                                    false,
                                                    "ShadeIspc",
                                                    96,
                                                    64,
                                                    {"diffuse", "light_r", "light_g", "light_b"},
                                                    1,
                                                    {"--no-shadows", "--no-occlusion"},
                                                    {"light"}},
                                           StepCase{"sunlight",
                                                    false,
                                                    "SunLightIntegralIspc",
                                                    64,
                                                    64,
                                                    {"sunlight"},
                                                    1,
                                                    {"--first-day", "100", "--last-day", "110"}},
                                           // Alone in a run, the blur reports through a bridge no export stored yet.
                                           StepCase{"blur", false, "FastBlur_Process", 96, 64, {"heights"}, 0, {}},
                                           StepCase{"formula",
                                                    false,
                                                    "MathX_Compute",
                                                    96,
                                                    64,
                                                    {"heights"},
                                                    0,
                                                    {"--formula", "a * (0.5 + 0.5 * x) + k", "--constants", "k=0.1"}}),
                         [](const auto& info) {
                             // The step word, so that for example "shade-cpu" becomes "shade_cpu".
                             std::string name = info.param.step;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// No --steps option: the host picks its default pipeline. --size 128 means 128 × 128. The "images
// to" line must name the output folder as a canonical path. fs::canonical throws if the folder
// does not exist, so this check also needs the folder to be there.
TEST(ExampleHost, DefaultPipelineRunsTheStepsThatAreBuilt) {
    const fs::path folder = run_folder();
    const fs::path out = folder / "out";
    const HostRun run = run_host({"--size", "128", "--out", out.string()}, folder);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_NE(run.out.find("Memory reports balanced"), std::string::npos) << describe(run);
    EXPECT_NE(run.out.find("images to " + fs::canonical(out).string()), std::string::npos) << describe(run);
    // At least the processor steps exist in every build.
    ASSERT_EQ(find_export("Velun.Native", "ParallelErosion_Erode"), Export::present);
    EXPECT_TRUE(fs::exists(out / "01_erode_heights.png")) << describe(run);
    // It ends with the shaded terrain when the GPU library is built with the lighting.
    if (gpu_library && find_export(gpu_library, "Shade") == Export::present)
        expect_colour_preview(out / "06_shade_light_preview.png", 128, 128);
}

// Every step once, in the table's order, on one small square grid.
TEST(ExampleHost, AllStepsRunInOrderWithBalancedMemory) {
    // The run needs the GPU library's lighting export; without it the whole test is skipped, not
    // just the GPU steps. The options shorten the long steps: 200 debris pieces, a 0.01 dune
    // duration and a five-day sunlight range.
    REQUIRE_EXPORT(true, "Shade");
    const fs::path folder = run_folder();
    const fs::path out = folder / "out";
    const HostRun run = run_host({"--size", "64", "--steps", "all", "--debris-count", "200", "--dune-duration",
                                  "0.01", "--first-day", "170", "--last-day", "175", "--out", out.string()},
                                 folder);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    // The 17 steps as they are expected to run under "all". Each one's position numbers its files,
    // from "01_erode_" up to "17_sunlight_".
    const char* order[] = {"erode",  "gpu-erode", "thermal", "formula", "blur",   "median",
                           "mesh",   "raster",    "correct", "rivers",  "debris", "dunes",
                           "flow",   "colour",    "shade",   "shade-cpu", "sunlight"};
    size_t at = 0;
    // Two checks per step: some output file starts with its numbered prefix, and its "done" line
    // appears no earlier than the previous step's.
    for (int i = 0; i < int(std::size(order)); ++i) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%02d_%s_", i + 1, order[i]);
        bool found = false;
        for (const auto& entry : fs::directory_iterator(out))
            found |= entry.path().filename().string().rfind(prefix, 0) == 0;
        EXPECT_TRUE(found) << "no file starts with " << prefix;
        // The step word padded with spaces to 11 columns, then "done"; "erode" (5 characters) is
        // followed by 6 spaces. Every word in the list has at most 9 characters, so the padding is
        // always at least 2 spaces.
        const std::string done_line = std::string(order[i]) + std::string(11 - std::strlen(order[i]), ' ') + "done";
        // The search starts at the previous step's line, so each line must come at or after it. A
        // missing line leaves `at` unchanged, so one failure does not make every later step fail
        // too.
        const size_t line = run.out.find(done_line, at);
        EXPECT_NE(line, std::string::npos) << order[i] << " did not finish in its place\n" << describe(run);
        if (line != std::string::npos) at = line;
    }
    EXPECT_NE(run.out.find("Memory reports balanced"), std::string::npos) << describe(run);
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << describe(run);
}

// Each of five formats is written by its own run into its own folder. The vertex and triangle
// counts printed by the host must match the grid, and the OBJ file is counted line by line at the
// end.
TEST(ExampleHost, MeshStepSavesTheGridMeshInEachFormat) {
    REQUIRE_EXPORT(false, "MeshPort_HeightmapToMesh");
    const fs::path folder = run_folder();
    // 48 x 32 heights: a vertex per cell, two triangles per square between them.
    const std::string counts = "1536 vertices, 2914 triangles";
    // Every iteration reuses stdout.txt and stderr.txt in the test folder, so after the loop only
    // the last format's capture is left.
    for (const std::string format : {"obj", "ply", "stl", "gltf", "glb"}) {
        const fs::path out = folder / format;
        const HostRun run =
            run_host({"--size", "48x32", "--steps", "mesh", "--mesh-format", format, "--out", out.string()}, folder);
        ASSERT_EQ(run.exit_code, 0) << format << "\n" << describe(run);
        // The mesh step is the only one, so its file is number 01 and named after the heights
        // grid, with the format as its extension.
        const fs::path mesh = out / ("01_mesh_heights." + format);
        ASSERT_TRUE(fs::exists(mesh)) << describe(run);
        // Over 1000 bytes is a coarse guard against a header-only or empty mesh file.
        EXPECT_GT(fs::file_size(mesh), 1000u) << mesh;
        EXPECT_NE(run.out.find("01_mesh_heights." + format + ": " + counts), std::string::npos) << describe(run);
        // The creator's report and the save's; the host releases the mesh it kept at the end.
        EXPECT_NE(run.out.find("Memory reports balanced: 2 allocation(s)"), std::string::npos) << describe(run);
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << describe(run);
    }
    // Reads the OBJ from the first run back in and counts its lines.
    std::ifstream obj(folder / "obj" / "01_mesh_heights.obj");
    int vertices = 0, faces = 0;
    // Only lines starting "v " and "f " are counted, so "vn" and "vt" lines do not count as
    // vertices. 1536 = 48 × 32 vertices and 2914 = 47 × 31 × 2 triangles, one face line each.
    for (std::string line; std::getline(obj, line);) {
        vertices += line.rfind("v ", 0) == 0;
        faces += line.rfind("f ", 0) == 0;
    }
    EXPECT_EQ(vertices, 1536);
    EXPECT_EQ(faces, 2914);
}

// The rasterizer keeps the larger of the heights and the mesh, so no cell may fall.
void expect_raised_somewhere(const fs::path& input, const fs::path& output) {
    // Both images must have the same number of samples. Every cell must be at least its input
    // height, and at least one must be higher. The first cell that falls stops the check and names
    // its index.
    const PngFacts before = read_png(input.string()), after = read_png(output.string());
    ASSERT_TRUE(before.ok && after.ok);
    ASSERT_EQ(before.samples.size(), after.samples.size());
    size_t raised = 0;
    for (size_t i = 0; i < before.samples.size(); ++i) {
        ASSERT_GE(after.samples[i], before.samples[i]) << "cell " << i << " of " << output;
        raised += after.samples[i] > before.samples[i];
    }
    EXPECT_GT(raised, 0u) << output;
}

// The first run makes a mesh and rasterizes it in the same run, so the raster files are number 02.
// The second run loads the OBJ from the first run onto a fresh seed-9 terrain, turned by -45;
// raster is its only step, so its files are number 01.
TEST(ExampleHost, RasterDrawsTheMeshJustMadeOrAMeshFile) {
    REQUIRE_EXPORT(true, "MeshRasterizer_RenderMesh");
    REQUIRE_EXPORT(false, "MeshPort_Load");
    const fs::path folder = run_folder();
    const fs::path made = folder / "made";
    const HostRun first = run_host({"--size", "64", "--steps", "mesh,raster", "--out", made.string()}, folder);
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    // The mesh comes from these same heights, so cells must rise somewhere: the rasterized mesh
    // has to stand above the terrain in at least one cell.
    expect_raised_somewhere(made / "00_input_heights.png", made / "02_raster_heights.png");
    expect_image(made / "02_raster_triangles.png", 64, 64, 16);
    EXPECT_NE(first.out.find("Memory reports balanced"), std::string::npos) << describe(first);
    EXPECT_EQ(first.err.find("warning"), std::string::npos) << describe(first);

    const fs::path loaded = folder / "loaded";
    const HostRun second = run_host({"--size", "64", "--seed", "9", "--steps", "raster", "--mesh",
                                     (made / "01_mesh_heights.obj").string(), "--raster-rotation", "-45",
                                     "--out", loaded.string()},
                                    folder);
    ASSERT_EQ(second.exit_code, 0) << describe(second);
    expect_raised_somewhere(loaded / "00_input_heights.png", loaded / "01_raster_heights.png");
    EXPECT_NE(second.out.find("Memory reports balanced"), std::string::npos) << describe(second);
    EXPECT_EQ(second.err.find("warning"), std::string::npos) << describe(second);
}

// --mesh is read before anything is written: a file the library cannot read or finds no
// triangles in gives one error line and exit status 1, and no output folder.
TEST(ExampleHost, AnUnusableMeshFileStopsTheRunBeforeAnythingIsWritten) {
    // Three unusable --mesh values: a device file, a directory, and an OBJ holding only a comment
    // line. Each needs its exact message, exactly one stderr line, exit status 1, and no output
    // folder of its own (out0, out1, out2).
    REQUIRE_EXPORT(true, "MeshRasterizer_RenderMesh");
    REQUIRE_EXPORT(false, "MeshPort_Load");
    const fs::path folder = run_folder();
    const std::string empty = (folder / "empty.obj").string();
    std::ofstream(empty) << "# no geometry\n";
    struct Case {
        std::string mesh, message;
    };
    const Case cases[] = {
        {"/dev/zero", "MeshPort_Load could not read /dev/zero"},
        {folder.string(), "MeshPort_Load could not read " + folder.string()},
        {empty, empty + " holds no triangles to draw"},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Adds the mesh path to every failure reported inside this iteration.
        SCOPED_TRACE(c.mesh);
        // Each case gets its own output folder, so a folder left by one case cannot hide whether
        // the next one created one.
        const fs::path out = folder / ("out" + std::to_string(index++));
        const HostRun run =
            run_host({"--size", "64", "--steps", "raster", "--mesh", c.mesh, "--out", out.string()}, folder);
        EXPECT_EQ(run.exit_code, 1) << describe(run);
        EXPECT_EQ(line_count(run.err), 1u) << describe(run);
        // The whole of stderr is compared, not just searched, so no warning or second line may
        // come with the error.
        EXPECT_EQ(run.err, "velun_host: error: step raster: " + c.message + "\n") << describe(run);
        EXPECT_FALSE(fs::exists(out)) << "the output folder was created";
    }
}

// A mesh file the importer would crash on (a COLLADA polygon list without its counts) ends the
// importer's own process; the host gets no mesh, says so once and exits 1.
TEST(ExampleHost, RasterOnADamagedMeshFileIsOneErrorLine) {
    // The document below is written to damaged.dae. The run must exit 1 with one stderr line
    // naming the file as unreadable. There is no check on the output folder here.
    REQUIRE_EXPORT(true, "MeshRasterizer_RenderMesh");
    REQUIRE_EXPORT(false, "MeshPort_Load");
    const fs::path folder = run_folder();
    const fs::path damaged = folder / "damaged.dae";
    std::ofstream(damaged)
        << "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
           "version=\"1.4.1\"><library_geometries><geometry id=\"m\"><mesh><source id=\"p\"><float_array "
           "id=\"a\" count=\"9\">0 0 0 1 0 0 0 1 0</float_array><technique_common><accessor source=\"#a\" "
           "count=\"3\" stride=\"3\"><param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/>"
           "<param name=\"Z\" type=\"float\"/></accessor></technique_common></source><vertices id=\"v\">"
           "<input semantic=\"POSITION\" source=\"#p\"/></vertices><polylist count=\"1\"><input "
           "semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></polylist></mesh></geometry>"
           "</library_geometries><library_visual_scenes><visual_scene id=\"s\"><node><instance_geometry "
           "url=\"#m\"/></node></visual_scene></library_visual_scenes><scene><instance_visual_scene "
           "url=\"#s\"/></scene></COLLADA>\n";
    // Raster is the only step and the mesh comes from the file, so the run's outcome depends on
    // MeshPort_Load alone.
    const HostRun run = run_host(
        {"--size", "64", "--steps", "raster", "--mesh", damaged.string(), "--out", (folder / "out").string()}, folder);
    EXPECT_EQ(run.exit_code, 1) << describe(run);
    EXPECT_EQ(line_count(run.err), 1u) << describe(run);
    EXPECT_NE(run.err.find("MeshPort_Load could not read " + damaged.string()), std::string::npos) << describe(run);
}

// The sun's compass direction: north is up (towards row 0), east to the right. Slopes that face
// the sun are lit more than those that face away.
TEST(ExampleHost, TheSunLightsTheSlopesFacingIt) {
    // Four compass directions, each in its own folder, with shadows and occlusion off so only the
    // slope decides the light. For each interior cell the test compares the height one step
    // towards the sun with the height one step away from it.
    REQUIRE_EXPORT(false, "ShadeIspc");
    const fs::path folder = run_folder();
    struct Sun {
        const char* azimuth;
        // Offsets in the row-major grid: north is dy = -1 because row 0 is north, and east is dx =
        // +1.
        int dx, dy;  // a step towards the sun
    };
    for (const Sun sun : {Sun{"0", 0, -1}, Sun{"90", 1, 0}, Sun{"180", 0, 1}, Sun{"270", -1, 0}}) {
        const fs::path out = folder / (std::string("azimuth_") + sun.azimuth);
        const HostRun run = run_host({"--size", "64", "--steps", "shade-cpu", "--sun-azimuth", sun.azimuth,
                                      "--sun-elevation", "30", "--no-shadows", "--no-occlusion", "--out", out.string()},
                                     folder);
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        const PngFacts heights = read_png((out / "00_input_heights.png").string());
        const PngFacts diffuse = read_png((out / "01_shade-cpu_diffuse.png").string());
        ASSERT_TRUE(heights.ok && diffuse.ok);
        double facing = 0.0, away = 0.0;
        int facing_cells = 0, away_cells = 0;
        // The loops run from 1 to 62, so x ± 1 and y ± 1 stay inside the 64 × 64 grid.
        for (int y = 1; y < 63; ++y) {
            for (int x = 1; x < 63; ++x) {
                // Samples are row-major, so a cell is at x + y × 64. For azimuth 90, toward is the
                // east neighbour and behind is the west neighbour.
                const int toward = heights.samples[size_t(x + sun.dx + (y + sun.dy) * 64)];
                const int behind = heights.samples[size_t(x - sun.dx + (y - sun.dy) * 64)];
                const double light = diffuse.samples[size_t(x + y * 64)];
                // Lower ground towards the sun means the slope faces it. Cells where both
                // neighbours are equal go in neither group.
                if (toward < behind) {
                    facing += light;
                    ++facing_cells;
                } else if (toward > behind) {
                    away += light;
                    ++away_cells;
                }
            }
        }
        // Both groups must be non-empty, or the mean comparison would divide by zero.
        ASSERT_GT(facing_cells, 0);
        ASSERT_GT(away_cells, 0);
        // The mean diffuse light on sun-facing slopes must be higher than on slopes facing away.
        EXPECT_GT(facing / facing_cells, away / away_cells) << "sun from azimuth " << sun.azimuth;
    }
}

// The host starts the colour grids from a ramp of the heights, so a colour grid is never flat
// even when the export leaves it alone: the transport must show in how its settings change it.
TEST(ExampleHost, ColourGridsDependOnTheTransportSettings) {
    // Two runs on the same seed-7 terrain that differ only in blend rate and path length. The red
    // colour grid must come out different, or the transport settings had no effect.
    REQUIRE_EXPORT(true, "ColorTransportSimulation");
    const fs::path folder = run_folder();
    // The helper reports a failed run with EXPECT rather than ASSERT: gtest's fatal assertions
    // only work in functions that return void, and this lambda returns the read image.
    auto colour_r = [&](const char* name, std::vector<std::string> settings) {
        const fs::path out = folder / name;
        std::vector<std::string> args = {"--size", "96x64", "--seed", "7", "--steps", "colour", "--out", out.string()};
        args.insert(args.end(), settings.begin(), settings.end());
        const HostRun run = run_host(args, folder);
        EXPECT_EQ(run.exit_code, 0) << describe(run);
        return read_png((out / "01_colour_colour_r.png").string());
    };
    const PngFacts gentle = colour_r("gentle", {"--blend-rate", "0.05", "--path-length", "0.02"});
    const PngFacts strong = colour_r("strong", {"--blend-rate", "1", "--path-length", "0.5"});
    ASSERT_TRUE(gentle.ok && strong.ok);
    EXPECT_NE(gentle.samples, strong.samples);
}

// The formula names something the library does not know. The run must stop with the library's
// refusal and write nothing, not even the input heights, and the blur after it must not run.
TEST(ExampleHost, AFormulaTheLibraryRefusesFailsItsStep) {
    REQUIRE_EXPORT(false, "MathX_Compute");
    const fs::path folder = run_folder();
    const fs::path out = folder / "out";
    const HostRun run =
        run_host({"--size", "32", "--steps", "formula,blur", "--formula", "a + nosuchname", "--out", out.string()},
                 folder);
    EXPECT_EQ(run.exit_code, 1) << describe(run);
    EXPECT_NE(run.err.find("velun_host: error: step formula: MathX_Compute refused 'a + nosuchname': "),
              std::string::npos)
        << describe(run);
    EXPECT_FALSE(fs::exists(out / "01_formula_heights.png"));
    EXPECT_FALSE(fs::exists(out / "02_blur_heights.png"));
    // The formula is tried on one cell before anything runs, so not even the input is written.
    EXPECT_FALSE(fs::exists(out / "00_input_heights.png"));
}

// --steps none writes only the input heights. Seed 3 twice must give identical samples, and seed 4
// must give different ones.
TEST(ExampleHost, GeneratedTerrainDependsOnlyOnSizeAndSeed) {
    const fs::path folder = run_folder();
    auto terrain = [&](const char* seed, const char* name) {
        const HostRun run =
            run_host({"--size", "80x48", "--seed", seed, "--steps", "none", "--out", (folder / name).string()}, folder);
        EXPECT_EQ(run.exit_code, 0) << describe(run);
        return read_png((folder / name / "00_input_heights.png").string());
    };
    // a and b go to separate folders, so the equality check compares two independent runs, not one
    // file with itself.
    const PngFacts a = terrain("3", "a"), b = terrain("3", "b"), c = terrain("4", "c");
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    EXPECT_EQ(a.width, 80u);
    EXPECT_EQ(a.height, 48u);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(a.samples, c.samples);
    // A terrain, not a constant: it spans most of the 16-bit range.
    const auto [low, high] = std::minmax_element(a.samples.begin(), a.samples.end());
    // The terrain must reach below 6553 (65535 / 10 in integer arithmetic) and above 58982, so it
    // covers most of the 16-bit range.
    EXPECT_LT(*low, 65535 / 10);
    EXPECT_GT(*high, 65535 - 65535 / 10);
}

// The first run's 72 × 40 heights are fed back as --input with no --size. Reading and writing them
// again must reproduce every 16-bit sample and the size exactly.
TEST(ExampleHost, SixteenBitHeightmapRoundTripsExactly) {
    const fs::path folder = run_folder();
    const HostRun first = run_host({"--size", "72x40", "--steps", "none", "--out", (folder / "a").string()}, folder);
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    const fs::path input = folder / "a" / "00_input_heights.png";
    const HostRun second =
        run_host({"--input", input.string(), "--steps", "none", "--out", (folder / "b").string()}, folder);
    ASSERT_EQ(second.exit_code, 0) << describe(second);
    const PngFacts a = read_png(input.string());
    const PngFacts b = read_png((folder / "b" / "00_input_heights.png").string());
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(b.width, 72u);
    EXPECT_EQ(b.height, 40u);
    EXPECT_EQ(a.samples, b.samples);
}

// A 32 × 32 single-channel 8-bit PNG as input. Its 16-bit rewrite must be each value times 257:
// 128 becomes 32896 and 255 becomes 65535.
TEST(ExampleHost, EightBitGreyscaleInputIsAccepted) {
    const fs::path folder = run_folder();
    const fs::path input = folder / "grey8.png";
    // write_test_png's last argument is the channel count: 1 here for greyscale, 3 elsewhere for
    // the RGB file.
    ASSERT_TRUE(write_test_png(input.string(), 32, 32, 1));
    const HostRun run =
        run_host({"--input", input.string(), "--steps", "none", "--out", (folder / "out").string()}, folder);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const PngFacts out = read_png((folder / "out" / "00_input_heights.png").string());
    const PngFacts in = read_png(input.string());
    ASSERT_TRUE(out.ok && in.ok);
    // 8-bit v becomes v / 255, written back as v * 257 in 16 bits.
    for (size_t i = 0; i < in.samples.size(); ++i)
        ASSERT_EQ(out.samples[i], in.samples[i] * 257) << i;
}

TEST(ExampleHost, UnbalancedMemoryReportsAreWarnedAbout) {
    const fs::path folder = run_folder();
    const fs::path out = folder / "out";
    const HostRun run =
        run_host({"--lib-dir", VELUN_FAKE_LIB_DIR, "--size", "32", "--steps", "erode", "--out", out.string()}, folder);
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    // Messages the library logs through the bridge reach stderr with a "[info]" tag in front.
    EXPECT_NE(run.err.find("[info] stand-in erosion ran"), std::string::npos) << describe(run);
    EXPECT_NE(run.err.find("warning: erode left 4096 bytes reported allocated"), std::string::npos) << describe(run);
    EXPECT_NE(run.err.find("warning: memory reports do not balance: 1 allocation(s), 0 release(s), 4096 bytes"),
              std::string::npos)
        << describe(run);
    EXPECT_EQ(run.out.find("Memory reports balanced"), std::string::npos) << describe(run);
    EXPECT_TRUE(fs::exists(out / "01_erode_heights.png"));
}

TEST(ExampleHost, AFailedStepStopsThePipelineWithItsMessage) {
    const fs::path folder = run_folder();
    const fs::path out = folder / "out";
    const HostRun run = run_host(
        {"--lib-dir", VELUN_FAKE_LIB_DIR, "--size", "32", "--steps", "correct,erode", "--out", out.string()}, folder);
    EXPECT_EQ(run.exit_code, 1) << describe(run);
    EXPECT_NE(run.err.find("[error] Error: stand-in failure"), std::string::npos) << describe(run);
    EXPECT_NE(run.err.find("velun_host: error: step correct: HydrologicalCorrection returned 3"), std::string::npos)
        << describe(run);
    // The input was written before the run; nothing of the failed step, and no later step ran.
    EXPECT_TRUE(fs::exists(out / "00_input_heights.png"));
    EXPECT_FALSE(fs::exists(out / "01_correct_heights.png"));
    EXPECT_FALSE(fs::exists(out / "02_erode_heights.png"));
    EXPECT_EQ(run.err.find("stand-in erosion ran"), std::string::npos) << describe(run);
}

// One invalid command line: a case name, the arguments, a piece of the expected error line, and
// the export the case depends on. export_name is null for cases the host rejects before any
// library call.
struct BadInput {
    const char* name;
    std::vector<std::string> args;  // "{dir}" stands for the test's folder
    const char* message;            // part of the one error line
    bool gpu;
    const char* export_name;  // the export the case needs, or null
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& os, const BadInput& c) {
    return os << c.name;
}

class BadInputCase : public ::testing::TestWithParam<BadInput> {};

// Every case starts with three files in the test folder: a 32 × 32 RGB PNG, a 64 × 32 greyscale
// PNG and a text file named .png. The run must exit 1 with exactly one stderr line, starting with
// the host's error prefix and holding the case's message, and must not create the output folder.
TEST_P(BadInputCase, OneErrorLineNonZeroExitNothingWritten) {
    const BadInput& c = GetParam();
    // REQUIRE_EXPORT expands to one do-while statement, so it can sit under the if without braces.
    if (c.export_name) REQUIRE_EXPORT(c.gpu, c.export_name);
    const fs::path folder = run_folder();
    ASSERT_TRUE(write_test_png((folder / "rgb.png").string(), 32, 32, 3));
    ASSERT_TRUE(write_test_png((folder / "grey_wide.png").string(), 64, 32, 1));
    std::ofstream(folder / "text.png") << "not an image\n";
    const fs::path out = folder / "out";
    std::vector<std::string> args;
    // Each argument is copied so "{dir}" (5 characters) can be replaced; only its first occurrence
    // in an argument is replaced.
    for (std::string a : c.args) {
        const auto at = a.find("{dir}");
        if (at != std::string::npos) a.replace(at, 5, folder.string());
        args.push_back(a);
    }
    // --out goes last, after the case's own arguments, so every case names the same output folder.
    args.push_back("--out");
    args.push_back(out.string());
    const HostRun run = run_host(args, folder);
    EXPECT_EQ(run.exit_code, 1) << describe(run);
    EXPECT_EQ(line_count(run.err), 1u) << describe(run);
    EXPECT_EQ(run.err.rfind("velun_host: error: ", 0), 0u) << describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << describe(run);
    EXPECT_FALSE(fs::exists(out)) << "bad input still created the output folder";
}

// Bad values and limits of the options; grids too small or not square for a step; unknown steps,
// options and devices; files that are missing or of the wrong kind; and, in missing_library, a
// library folder that holds no library.
INSTANTIATE_TEST_SUITE_P(
    ExampleHost, BadInputCase,
    ::testing::Values(
        BadInput{"missing_file", {"--input", "{dir}/absent.png"}, "cannot read", false, nullptr},
        BadInput{"not_a_png", {"--input", "{dir}/text.png"}, "is not a PNG file", false, nullptr},
        BadInput{
            "rgb_png", {"--input", "{dir}/rgb.png", "--steps", "none"}, "is not a greyscale PNG (RGB)", false, nullptr},
        BadInput{"zero_size", {"--size", "0"}, "--size: 0 is outside 1 .. 16384", false, nullptr},
        BadInput{"zero_width", {"--size", "0x64"}, "--size: 0 is outside 1 .. 16384", false, nullptr},
        BadInput{"size_too_large", {"--size", "16385"}, "--size: 16385 is outside 1 .. 16384", false, nullptr},
        BadInput{"talus_angle_90", {"--talus-angle", "90"}, "--talus-angle: must be at least 0 and below 90, got 90",
                 false, nullptr},
        BadInput{"talus_angle_negative", {"--talus-angle", "-1"}, "--talus-angle: must be at least 0 and below 90",
                 false, nullptr},
        BadInput{"rounds_too_many", {"--rounds", "1000.5"}, "--rounds: must be at least 0 and at most 1000, got 1000.5",
                 false, nullptr},
        BadInput{
            "rounds_negative", {"--rounds", "-2"}, "--rounds: must be at least 0 and at most 1000", false, nullptr},
        BadInput{"duration_too_long", {"--duration", "101"}, "--duration: must be at least 0 and at most 100, got 101",
                 false, nullptr},
        // Nine levels at the default feature size and extent; one row cannot be halved eight times.
        BadInput{"too_few_rows_for_the_erosion",
                 {"--size", "16384x1", "--steps", "erode"},
                 "step erode (ParallelErosion_Erode) needs at least 256 rows and columns for its 9 levels",
                 false,
                 "ParallelErosion_Erode"},
        BadInput{"non_square_generated_for_correction",
                 {"--size", "96x64", "--steps", "correct"},
                 "needs a square grid, got 96 x 64",
                 false,
                 "HydrologicalCorrection"},
        BadInput{"non_square_png_for_rivers",
                 {"--input", "{dir}/grey_wide.png", "--steps", "erode,rivers"},
                 "needs a square grid, got 64 x 32",
                 false,
                 "Rivers"},
        BadInput{"non_square_for_median",
                 {"--size", "64x32", "--steps", "median"},
                 "needs a square grid",
                 true,
                 "MedianFilter"},
        BadInput{"unknown_step", {"--steps", "erode,melt"}, "unknown step 'melt'", false, nullptr},
        BadInput{"all_steps_on_a_non_square_grid",
                 {"--size", "96x64", "--steps", "all"},
                 "needs a square grid, got 96 x 64",
                 false,
                 nullptr},
        BadInput{"path_length_too_long", {"--path-length", "17"},
                 "--path-length: must be at least 0 and at most 16, got 17", false, nullptr},
        BadInput{"blend_rate_above_one", {"--blend-rate", "1.5"}, "--blend-rate: must be at least 0 and at most 1",
                 false, nullptr},
        BadInput{"debris_count_negative", {"--debris-count", "-1"}, "--debris-count: -1 is outside 0 .. 1000000",
                 false, nullptr},
        BadInput{"debris_size_too_small", {"--debris-size", "0.1"}, "--debris-size: must be at least 0.5", false,
                 nullptr},
        BadInput{"repose_angle_90", {"--repose-angle", "90"}, "--repose-angle: must be at least 0 and below 90", false,
                 nullptr},
        BadInput{"dunes_on_a_tiny_grid",
                 {"--size", "20", "--steps", "dunes"},
                 "step dunes (DuneSimulation) needs at least 26 rows and columns, got 20 x 20",
                 true,
                 "DuneSimulation"},
        BadInput{"sun_rays_between_the_modes", {"--sun-rays", "-3"}, "--sun-rays: must be -8, -4 or 0 .. 17, got -3",
                 false, nullptr},
        BadInput{"ambient_level_too_high", {"--ambient-level", "6"}, "--ambient-level: 6 is outside 0 .. 5", false,
                 nullptr},
        BadInput{"sun_below_the_horizon", {"--sun-elevation", "-5"}, "--sun-elevation: must be at least 0", false,
                 nullptr},
        BadInput{"shadows_on_a_non_square_grid",
                 {"--size", "96x64", "--steps", "shade-cpu"},
                 "step shade-cpu (ShadeIspc) needs a square grid for its shadows and occlusion, got 96 x 64",
                 false,
                 "ShadeIspc"},
        BadInput{"day_366", {"--last-day", "366"}, "--last-day: 366 is outside 1 .. 365", false, nullptr},
        BadInput{"latitude_beyond_the_pole", {"--latitude", "91"}, "--latitude: must be at least -90 and at most 90",
                 false, nullptr},
        BadInput{"blur_passes_too_many", {"--blur-passes", "17"}, "--blur-passes: 17 is outside 0 .. 16", false,
                 nullptr},
        BadInput{"blur_on_one_row",
                 {"--size", "64x1", "--steps", "blur"},
                 "step blur (FastBlur_Process) needs at least 2 rows and columns, got 64 x 1",
                 false,
                 "FastBlur_Process"},
        BadInput{"empty_formula", {"--formula", " "}, "--formula: empty formula", false, nullptr},
        BadInput{"unknown_mesh_format", {"--mesh-format", "dae"}, "--mesh-format: 'dae' is not one of obj", false,
                 nullptr},
        BadInput{"missing_mesh_file", {"--mesh", "{dir}/absent.obj"}, "--mesh: cannot read", false, nullptr},
        BadInput{"raster_without_a_mesh",
                 {"--steps", "raster,mesh"},
                 "step raster needs --mesh FILE or a mesh step before it",
                 false,
                 nullptr},
        BadInput{"raster_scale_zero", {"--raster-scale", "0"}, "--raster-scale: must be at least 0.01", false,
                 nullptr},
        BadInput{"unknown_option", {"--colour", "red"}, "unknown option '--colour'", false, nullptr},
        BadInput{"bad_number", {"--seed", "seven"}, "expected a whole number", false, nullptr},
        BadInput{
            "missing_library", {"--lib-dir", "{dir}", "--steps", "erode"}, "cannot load Velun.Native", false, nullptr},
        BadInput{"unknown_device_id",
                 {"--size", "64", "--steps", "thermal", "--device", "GpuDiscrete/CUDA/Nobody/No Such GPU/4318"},
                 "unknown device id 'GpuDiscrete/CUDA/Nobody/No Such GPU/4318'",
                 true,
                 "ThermalSimulation"},
        BadInput{"device_index_out_of_range",
                 {"--size", "64", "--steps", "thermal", "--device", "999"},
                 "unknown device id '999'",
                 true,
                 "ThermalSimulation"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while a step runs: the step stops, its grids so far are written, exit status 130.
struct CancelCase {
    // A step cancelled mid-run with SIGINT: its word and export, the options that make it long
    // enough to interrupt, and the grids checked afterwards.
    const char* step;
    bool gpu;
    const char* export_name;
    std::vector<std::string> args;
    // Must exist as a 16-bit 256 × 256 image after the cancel; every case runs at --size 256.
    const char* grid = "heights";     // a grid the step writes after a cancel
    // When set, this grid must be all zeros, which shows the export stopped before filling it.
    const char* zeroed = nullptr;     // a grid the export leaves all zeros only when it stopped early
};

// Lets gtest print a case by its step word.
std::ostream& operator<<(std::ostream& os, const CancelCase& c) {
    return os << c.step;
}

class CancelledStep : public ::testing::TestWithParam<CancelCase> {};

// stdout goes through a pipe so the test can watch the progress lines as they come. stderr goes to
// a file. The signal is sent as soon as the step's progress line appears.
TEST_P(CancelledStep, StopsCleanlyWithTheGridsItHas) {
    const CancelCase& c = GetParam();
    REQUIRE_EXPORT(c.gpu, c.export_name);
    const fs::path folder = run_folder();
    const fs::path out = folder / "out";
    std::vector<std::string> args = {VELUN_HOST_EXE, "--steps", c.step, "--out", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string err_path = (folder / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes stdout, and both original pipe descriptors are
    // closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto argv = argv_of(args);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end too. Once the host exits, no writer is left, and read
    // returns 0 so the loop ends.
    close(pipe_fds[1]);

    // Interrupt once the step has started reporting progress, the way a user presses Ctrl-C
    // mid-run; the step is then inside the export and has most of its work ahead.
    std::string out_text;
    bool sent = false;
    // A five-minute limit. After it the host is killed with SIGKILL, giving exit status 137, so
    // the test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Progress lines start with two spaces and the step word, as in the "  erode      100.0 %"
    // line the step test checks.
    const std::string progress_mark = std::string("  ") + c.step;
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        // poll waits at most 200 ms, so the deadline is still checked while the host prints
        // nothing.
        if (poll(&p, 1, 200) > 0) {
            char buffer[4096];
            const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
            // 0 means end of file and a negative value a read error; either one ends the watch.
            if (n <= 0) break;
            out_text.append(buffer, size_t(n));
        }
        if (!sent && out_text.find(progress_mark) != std::string::npos) {
            // Only one SIGINT is sent, like one press of Ctrl-C.
            kill(pid, SIGINT);
            sent = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // stdout comes from the pipe, stderr from the file, and the exit status from waitpid.
    const HostRun run{exit_code_of(status), out_text, slurp(err_path)};
    // If the step finished before printing progress, nothing was interrupted, and the later checks
    // would mean nothing.
    ASSERT_TRUE(sent) << "the step finished before it reported progress\n" << describe(run);
    EXPECT_EQ(run.exit_code, 130) << describe(run);
    EXPECT_NE(run.out.find("Cancelled"), std::string::npos) << describe(run);
    EXPECT_NE(run.out.find("Memory reports balanced"), std::string::npos) << describe(run);
    // The cancelled step still writes its grids under number 01, at the full 256 × 256 size.
    expect_image(out / (std::string("01_") + c.step + "_" + c.grid + ".png"), 256, 256, 16);
    if (c.zeroed) {
        const PngFacts zeroed = read_png((out / (std::string("01_") + c.step + "_" + c.zeroed + ".png")).string());
        ASSERT_TRUE(zeroed.ok) << zeroed.error;
        // Every sample must be 0: the number of zeros has to equal the number of samples.
        EXPECT_EQ(std::count(zeroed.samples.begin(), zeroed.samples.end(), 0), std::ptrdiff_t(zeroed.samples.size()))
            << "the export ran to its end";
    }
}

// The GPU steps poll for cancel only at each 5 % of their cell work. With coarse levels, their
// thousands of cheap rounds come before the first poll, and on a runtime whose kernel launches
// cost milliseconds (an OpenMP back-end on a busy machine) that takes many minutes. A feature
// size under one octave keeps every round on the full grid: the first poll comes a few hundred
// launches in, whatever a launch costs.
INSTANTIATE_TEST_SUITE_P(
    ExampleHost, CancelledStep,
    ::testing::Values(CancelCase{"erode", false, "ParallelErosion_Erode", {"--size", "256", "--rounds", "400"}},
                      CancelCase{"gpu-erode",
                                 true,
                                 "ParallelErosionSimulation",
                                 {"--size", "256", "--rounds", "40", "--feature-size", "100"}},
                      CancelCase{"thermal",
                                 true,
                                 "ThermalSimulation",
                                 {"--size", "256", "--duration", "2", "--feature-size", "50"}},
                      // Long traces: each of the batches between the polls takes a while.
                      CancelCase{"flow", true, "FlowSimulation", {"--size", "256", "--path-length", "16"}, "flow"},
                      // The dunes answer 0 when cancelled; the host still reports the cancel. They first ask at 5 %
                      // of their iterations, which at this duration is a few seconds in.
                      CancelCase{"dunes",
                                 true,
                                 "DuneSimulation",
                                 {"--size", "256", "--dune-duration", "0.25"},
                                 "heights",
                                 "streamlines"}),
    [](const auto& info) {
        // The step word with '-' turned into '_', for the same reason as in the step table.
        std::string name = info.param.step;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

// Lists the devices and takes the first quoted id. That device is then opened four ways: by the id
// as listed, by the id with each field's trailing spaces removed, by index 0, and by the word
// "cpu". Each run must succeed, print a "Device: " line and write its thermal heights.
TEST(ExampleHost, ListsDevicesAndOpensAListedOneByIdAndByIndex) {
    REQUIRE_EXPORT(true, "ThermalSimulation");
    const fs::path folder = run_folder();
    const HostRun list = run_host({"--list-devices"}, folder);
    ASSERT_EQ(list.exit_code, 0) << describe(list);
    // Ids are listed in quotes: a processor name may end in spaces.
    const auto at = list.out.find("id: '");
    ASSERT_NE(at, std::string::npos) << "no device listed\n" << describe(list);
    const auto end = list.out.find('\'', at + 5);
    ASSERT_NE(end, std::string::npos) << describe(list);
    const std::string id = list.out.substr(at + 5, end - at - 5);
    // Exactly four slashes, so five fields, the same layout device_id builds.
    ASSERT_EQ(std::count(id.begin(), id.end(), '/'), 4) << id;
    // The same id with every field's trailing spaces left out, as a shell user types it.
    std::string typed;
    // Walks one field at a time: field_end is the next '/' or the end of the id, trailing spaces
    // are cut, and '/' is put back after every field but the last. Setting i = field_end and then
    // ++i skips the slash. An empty or all-space field becomes empty, since find_last_not_of then
    // gives npos and npos + 1 is 0.
    for (size_t i = 0; i < id.size(); ++i) {
        const size_t field_end = std::min(id.find('/', i), id.size());
        std::string field = id.substr(i, field_end - i);
        field.erase(field.find_last_not_of(' ') + 1);
        typed += field + (field_end < id.size() ? "/" : "");
        i = field_end;
    }
    // "cpu" has to open a device too, although device_id_matches does not accept it as a typed id.
    for (const std::string& device : {id, typed, std::string("0"), std::string("cpu")}) {
        // A hash of the device string names each output folder, so the slashes and spaces of an id
        // never become part of a path.
        const fs::path out = folder / ("out_" + std::to_string(std::hash<std::string>{}(device)));
        // A 64 × 64 grid and a 0.02 thermal duration keep each of the four runs short.
        const HostRun run = run_host(
            {"--size", "64", "--steps", "thermal", "--duration", "0.02", "--device", device, "--out", out.string()},
            folder);
        EXPECT_EQ(run.exit_code, 0) << device << "\n" << describe(run);
        EXPECT_NE(run.out.find("Device: "), std::string::npos) << describe(run);
        EXPECT_TRUE(fs::exists(out / "01_thermal_heights.png")) << device;
    }
}

}  // namespace

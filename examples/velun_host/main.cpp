// velun_host: runs the compute libraries the way the host application does, loaded at run
// time and driven through their plain C exports only.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <velun/devices.h>

#include "devices.h"
#include "grid.h"
#include "host_bridge.h"
#include "library.h"
#include "options.h"
#include "png_io.h"
#include "steps.h"
#include "terrain.h"

using namespace velun_host;

namespace {

// Any thrown error and any failed step end with this code; cancellation before or during a step
// uses exit_cancelled instead.
constexpr int exit_error = 1;
constexpr int exit_cancelled = 130;

std::string mib(int64_t bytes) {
    char text[64];
    // The figure is in binary mebibytes with one decimal: 1572864 bytes gives "1.5 MiB".
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

// Creates each prefix of the path in turn, so "out/a" makes "out" and then "out/a". A folder that
// already exists is accepted, and a leading "/" gives an empty first prefix that is skipped.
void make_folders(const std::string& path) {
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        partial = path.substr(0, end);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            throw HostError("cannot create " + partial + ": " + std::strerror(errno));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    struct stat st {};
    // This check is needed because EEXIST is also reported when the name exists as a plain file.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw HostError(path + " is not a folder");
}

bool all_digits(const std::string& text) {
    // At most six digits, so strtol cannot overflow and the index is never negative. Any other
    // text, "cpu" included, is treated as a device id.
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The GPU library's device list and queue, released in the order the library expects.
struct GpuSession {
    // The library is used only for its name in error texts; its exports are resolved once by the
    // constructor.
    const SharedLibrary* library = nullptr;
    decltype(GetDevices)* get_devices = nullptr;
    decltype(FreeDevices)* free_devices = nullptr;
    decltype(CreateSyclQueue)* create_queue = nullptr;
    decltype(DestroySyclQueue)* destroy_queue = nullptr;
    decltype(GetDeviceInfo)* get_device_info = nullptr;
    decltype(FreeDeviceInfo)* free_device_info = nullptr;
    DeviceInfo* devices = nullptr;
    int32_t count = 0;
    VelunSyclQueue* queue = nullptr;

    // require throws HostError when any of the six exports is missing, before any device is
    // listed.
    explicit GpuSession(const SharedLibrary& lib) : library(&lib) {
        get_devices = lib.require<decltype(GetDevices)>("GetDevices");
        free_devices = lib.require<decltype(FreeDevices)>("FreeDevices");
        create_queue = lib.require<decltype(CreateSyclQueue)>("CreateSyclQueue");
        destroy_queue = lib.require<decltype(DestroySyclQueue)>("DestroySyclQueue");
        get_device_info = lib.require<decltype(GetDeviceInfo)>("GetDeviceInfo");
        free_device_info = lib.require<decltype(FreeDeviceInfo)>("FreeDeviceInfo");
    }
    GpuSession(const GpuSession&) = delete;
    GpuSession& operator=(const GpuSession&) = delete;
    ~GpuSession() {
        // The queue is destroyed first, then the device list it was chosen from.
        if (queue) destroy_queue(queue);
        if (devices) free_devices(devices);
    }

    void scan() {
        get_devices(&devices, &count);
        // A null list is read as empty, so open and the listing loop both see zero devices.
        if (!devices) count = 0;
    }

    // Opens the queue for "cpu", a listing index or a full device id; throws for anything the
    // library does not accept.
    void open(const std::string& choice, const InteropBridge& bridge) {
        std::string id = choice;
        if (all_digits(choice)) {
            const long index = std::strtol(choice.c_str(), nullptr, 10);
            // An index past the listing is refused here, with the device count in the text.
            if (index >= count)
                throw HostError("unknown device id '" + choice + "': " + library->name() + " lists " +
                                std::to_string(count) + " device(s) (see --list-devices)");
            id = device_id(devices[index]);
        }
        // An id that matches after trimming is replaced by the exact listed id, trailing spaces
        // included, because that text is what create_queue receives.
        for (int32_t i = 0; i < count; ++i) {
            if (!device_id_matches(device_id(devices[i]), id)) continue;
            id = device_id(devices[i]);
            if (devices[i].driver_outdated)
                throw HostError("device '" + id + "' needs a newer driver before it can be used");
            break;
        }
        // A choice that matched no listed id, such as "cpu", goes to the library unchanged, and a
        // null queue is the library's refusal.
        queue = create_queue(id.c_str(), &bridge);
        if (!queue) throw HostError("unknown device id '" + id + "' (see --list-devices)");
    }

    std::string describe_queue_device() const {
        DeviceInfo* info = get_device_info(queue);
        if (!info) return "(the library could not describe the device)";
        std::string text = std::string(info->name ? info->name : "?") + " (" + kind_label(info->kind) + ", " +
                           (info->backend ? info->backend : "?") + ")";
        // The info is freed only after its texts have been copied into the result.
        free_device_info(info);
        return text;
    }
};

int list_devices(const SharedLibrary& gpu) {
    GpuSession session(gpu);
    session.scan();
    std::printf("%s lists %d device(s):\n", gpu.name().c_str(), session.count);
    for (int32_t i = 0; i < session.count; ++i) {
        const DeviceInfo& d = session.devices[i];
        std::printf("  [%d] %s\n", i, d.name ? d.name : "");
        std::printf("      kind %s, backend %s, vendor %s, vendor id %s%s\n", kind_label(d.kind),
                    d.backend ? d.backend : "", d.vendor ? d.vendor : "", d.vendor_id ? d.vendor_id : "",
                    d.driver_outdated ? ", DRIVER OUTDATED (cannot be used)" : "");
        // Quoted: a processor name may end in spaces that belong to the id.
        std::printf("      id: '%s'%s\n", device_id(d).c_str(),
                    device_id_is_ambiguous(d) ? "  (holds '/': cannot be chosen by id)" : "");
    }
    // Listing the devices never fails, so this path returns 0.
    std::printf("Choose one with --device INDEX or --device ID; 'cpu' picks the host processor.\n");
    return 0;
}

std::string image_name(int index, const std::string& step, const std::string& grid, bool preview) {
    // A preview gets "_preview" before the extension, so both images of one grid sort side by
    // side.
    return step_file_name(index, step, grid + (preview ? "_preview" : "") + ".png");
}

// One range for the three grids, so their balance shows; from 0, so no light reads as black.
ValueRange shared_range(const std::vector<StepOutput>& outputs, const ColourPreview& preview) {
    // Grids whose finite values span 1 .. 2 and -1 .. 3, plus a unit grid, give a shared range of
    // -1 .. 3.
    ValueRange range{0.0f, 0.0f};
    for (size_t i : {preview.red, preview.green, preview.blue}) {
        const ValueRange r = outputs[i].unit_range ? ValueRange{0.0f, 1.0f} : finite_range(outputs[i].grid);
        range.low = std::min(range.low, r.low);
        range.high = std::max(range.high, r.high);
    }
    // Only grids that are flat at 0 leave high equal to low, and they get the default ValueRange
    // instead.
    return range.high > range.low ? range : ValueRange{};
}

// Images are compressed in parallel: at 1024 x 1024 the writing would otherwise take longer
// than the CPU steps themselves.
int write_outputs(const std::string& folder, int index, const std::string& step,
                  const std::vector<StepOutput>& outputs, const std::vector<ColourPreview>& previews = {}) {
    std::vector<std::future<void>> jobs;
    for (const auto& preview : previews) {
        // The range is computed on the calling thread. The lambda captures the path and range by
        // value and the grids by reference.
        const std::string path = folder + "/" + image_name(index, step, preview.name, true);
        const ValueRange range = shared_range(outputs, preview);
        jobs.push_back(std::async(std::launch::async, [&outputs, &preview, path, range] {
            write_rgb_preview(path, outputs[preview.red].grid, outputs[preview.green].grid,
                              outputs[preview.blue].grid, range);
        }));
    }
    for (const auto& out : outputs) {
        const ValueRange stretched = finite_range(out.grid);
        // The full image stores a unit grid against 0 .. 1 and any other grid against its own
        // finite range; the preview always uses the stretched range.
        const ValueRange range = out.unit_range ? ValueRange{0.0f, 1.0f} : stretched;
        const std::string full = folder + "/" + image_name(index, step, out.name, false);
        const std::string preview = folder + "/" + image_name(index, step, out.name, true);
        jobs.push_back(std::async(std::launch::async, [&out, full, range] { write_png16(full, out.grid, range); }));
        jobs.push_back(std::async(std::launch::async, [&out, preview, stretched] {
            write_preview(preview, out.grid, stretched, out.is_height);
        }));
        // Only stretched grids get a line telling how their 16-bit values map back, since unit
        // grids map 0 .. 65535 to 0 .. 1.
        if (!out.unit_range) {
            char text[160];
            std::snprintf(text, sizeof text, "    %s: 0 .. 65535 stands for %g .. %g",
                          image_name(index, step, out.name, false).c_str(), double(range.low), double(range.high));
            print_line(text);
        }
    }
    // Every job finishes before the first failure is passed on, so none outlives the grids.
    std::exception_ptr failure;
    for (auto& job : jobs) {
        try {
            job.get();
        } catch (...) {
            // Only the first failure in launch order is kept; later ones are dropped.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    // The count is two images per output plus one per colour preview.
    return int(jobs.size());
}

int run(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (options.help) {
        // Help returns before the interrupt handler is installed or any library is loaded.
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    install_interrupt_handler();
    const std::string lib_dir = options.lib_dir.empty() ? default_library_directory() : options.lib_dir;

    std::unique_ptr<SharedLibrary> native, gpu;
    std::string native_failure, gpu_failure;
    // Each library is loaded at most once. A loaded one is reused, and a failed load is remembered
    // by its text, so later steps get the same reason without a retry.
    auto load = [&](Library which) -> const SharedLibrary* {
        auto& slot = which == Library::native ? native : gpu;
        auto& failure = which == Library::native ? native_failure : gpu_failure;
        if (slot) return slot.get();
        if (!failure.empty()) return nullptr;
        try {
            slot = std::make_unique<SharedLibrary>(lib_dir,
                                                   which == Library::native ? "Velun.Native" : options.gpu_library);
        } catch (const HostError& e) {
            failure = e.what();
            return nullptr;
        }
        return slot.get();
    };

    if (options.list_devices) {
        const SharedLibrary* lib = load(Library::gpu);
        // The listing needs only the GPU library, and its load failure becomes the error.
        if (!lib) throw HostError(gpu_failure);
        return list_devices(*lib);
    }

    // Resolve the whole pipeline before anything runs or is written.
    std::vector<const StepInfo*> pipeline;
    for (const auto& name : options.steps) {
        const StepInfo* step = find_step(name);
        std::string problem;
        // A missing library or export stops the run only when the user named the steps; a default
        // step is skipped with a note.
        if (const SharedLibrary* lib = load(step->library); !lib) {
            problem = step->library == Library::native ? native_failure : gpu_failure;
        } else if (!lib->find(step->export_name)) {
            problem = lib->name() + " (" + lib->path() + ") has no export " + step->export_name;
        } else if (step->native_export) {
            // A step with native_export also needs that export from the native library, whichever
            // library runs the step.
            if (const SharedLibrary* helper = load(Library::native); !helper)
                problem = native_failure;
            else if (!helper->find(step->native_export))
                problem = helper->name() + " (" + helper->path() + ") has no export " + step->native_export;
        }
        if (!problem.empty()) {
            if (options.steps_given) throw HostError("step " + name + ": " + problem);
            print_line("note: skipping default step " + name + ": " + problem);
            continue;
        }
        pipeline.push_back(step);
    }

    Grid heights;
    if (!options.input.empty()) {
        heights = read_heightmap(options.input);
    } else {
        heights = generate_terrain(options.width, options.height, options.seed);
    }
    // Every step checks the grid size before any device is opened or any image is written.
    for (const StepInfo* step : pipeline)
        check_grid_for_step(*step, options, heights.width, heights.height);

    const InteropBridge bridge = make_bridge();
    std::unique_ptr<GpuSession> session;
    for (const StepInfo* step : pipeline) {
        // The session is opened once, for the first GPU step, and later GPU steps share its queue.
        if (step->library != Library::gpu || session) continue;
        // This load returns the library already loaded while the pipeline was resolved, and that
        // same load filled gpu.
        session = std::make_unique<GpuSession>(*load(Library::gpu));
        session->scan();
        session->open(options.device, bridge);
        print_line("Device: " + session->describe_queue_device() + " through " + gpu->name());
    }

    StepContext context{options, native.get(), gpu.get(), session ? session->queue : nullptr, bridge, {}, 0, {}, {}};
    for (const StepInfo* step : pipeline)
        if (step->prepare) step->prepare(*step, context);

    make_folders(options.out_dir);
    char resolved[PATH_MAX];
    // realpath gives the absolute folder for the closing line; when it fails, the given path is
    // used.
    const std::string folder = realpath(options.out_dir.c_str(), resolved) ? resolved : options.out_dir;
    context.folder = folder;

    print_line(
        std::string("Terrain: ") + std::to_string(heights.width) + " x " + std::to_string(heights.height) +
        (options.input.empty() ? " generated with seed " + std::to_string(options.seed) : " from " + options.input));
    // The input heights are written as step 0, before any step runs.
    int images = write_outputs(folder, 0, "input", {{"heights", heights, true, true}});

    int exit_code = 0;
    int index = 0;
    for (const StepInfo* step : pipeline) {
        ++index;
        context.index = index;
        // This check runs only between steps. A Ctrl-C during a step reaches the library through
        // is_cancelled and comes back as a cancelled status.
        if (interrupted()) {
            print_line("Cancelled before step " + std::string(step->name));
            exit_code = exit_cancelled;
            break;
        }
        // Snapshots around the step give its figures: the memory reported is the sum allocated
        // during the step, or "none" when it made no allocation call.
        const auto before = memory_balance();
        const int64_t held_before = context.mesh.bytes;
        begin_progress(step->name);
        StepResult result = run_step(*step, context, heights);
        // end_progress learns whether the step is done, so only a done step gets a closing 100 %
        // line.
        const double seconds = end_progress(result.status == StepStatus::done);
        const auto after = memory_balance();
        char line[256];
        std::snprintf(line, sizeof line, "%-10s %-8s %6.2f s  (%s, memory reported %s)", step->name,
                      result.status == StepStatus::done        ? "done"
                      : result.status == StepStatus::cancelled ? "cancelled"
                                                               : "FAILED",
                      seconds, step->export_name,
                      after.allocations > before.allocations ? mib(after.allocated - before.allocated).c_str() : "none");
        print_line(line);
        // A mesh kept for a later step is reported allocated until the host releases it.
        const int64_t left = after.outstanding - before.outstanding - (context.mesh.bytes - held_before);
        if (left != 0)
            std::fprintf(stderr, "warning: %s left %lld bytes reported allocated and not released\n", step->name,
                         static_cast<long long>(left));
        // A failed step writes none of its outputs; a cancelled step writes what it returned and
        // then stops the loop.
        if (result.status == StepStatus::failed) {
            std::fprintf(stderr, "velun_host: error: step %s: %s\n", step->name, result.message.c_str());
            exit_code = exit_error;
            break;
        }
        images += write_outputs(folder, index, step->name, result.outputs, result.colour_previews);
        if (result.status == StepStatus::cancelled) {
            print_line("Cancelled: " + result.message);
            exit_code = exit_cancelled;
            break;
        }
    }
    // The kept meshes are released and the session is destroyed before the final balance is read.
    release_mesh(context.mesh, context.bridge);
    release_mesh(context.mesh_file, context.bridge);
    session.reset();

    const auto memory = memory_balance();
    // Balanced means no bytes outstanding and one release for each allocation call.
    if (memory.outstanding == 0 && memory.allocations == memory.releases) {
        print_line("Memory reports balanced: " + std::to_string(memory.allocations) + " allocation(s), peak " +
                   mib(memory.peak));
    } else {
        std::fprintf(stderr,
                     "warning: memory reports do not balance: %lld allocation(s), %lld release(s), %lld bytes "
                     "still reported allocated\n",
                     static_cast<long long>(memory.allocations), static_cast<long long>(memory.releases),
                     static_cast<long long>(memory.outstanding));
    }
    print_line("Wrote " + std::to_string(images) + " images to " + folder);
    // exit_code stays 0 unless a step failed or the run was cancelled.
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const HostError& e) {
        // stdout is flushed first, so the error line follows the output already printed.
        std::fflush(stdout);
        std::fprintf(stderr, "velun_host: error: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "velun_host: error: %s\n", e.what());
    }
    // Only a caught exception reaches this return.
    return exit_error;
}

// The mesh steps: the heights as a grid mesh saved to a file, and a mesh drawn into the heights
// by the GPU library's rasterizer.
#include <cstdio>
#include <cstring>

#include <velun/mesh.h>
#include <velun/mesh_rasterizer.h>

#include "host_bridge.h"
#include "library.h"
#include "steps.h"

namespace velun_host {
namespace {

// The figure the mesh creators report for the mesh they hand out.
int64_t mesh_bytes(const InteropMesh& mesh) {
    return int64_t(mesh.vertex_count) * 16 + int64_t(mesh.triangle_count) * 32 + 8;
}

std::string mesh_path(const StepContext& context, const std::string& step) {
    return context.folder + "/" + step_file_name(context.index, step, "heights." + context.options.mesh_format);
}

}  // namespace

StepResult run_mesh(const StepInfo& step, StepContext& context, Grid& heights) {
    const SharedLibrary& library = library_of(step, context);
    auto* to_mesh = library.require<decltype(MeshPort_HeightmapToMesh)>(step.export_name);
    auto* save = library.require<decltype(MeshPort_Save)>("MeshPort_Save");
    auto* destroy = library.require<decltype(MeshPort_Destroy)>("MeshPort_Destroy");
    const Options& o = context.options;
    auto p = sized_record<MeshPortParameters>(heights);
    p.horizontal_extent = o.extent;
    p.vertical_extent = o.height_scale;
    // The mesh creators report no progress: show the start and the end.
    context.bridge.progress(0.0);
    InteropMesh* mesh = to_mesh(heights.data(), &p, &context.bridge);
    if (!mesh) return failed_result(std::string(step.export_name) + " returned no mesh");

    // Placed in world units, centred on the origin, heights up.
    MeshPortExportOptions placement;
    std::memset(&placement, 0, sizeof placement);
    placement.scale = o.extent;
    placement.centered = 1;
    placement.write_normals = 1;
    placement.write_uvs = 1;
    const std::string path = mesh_path(context, step.name);
    if (!save(path.c_str(), mesh, &placement, &context.bridge)) {
        destroy(mesh, &context.bridge);
        return failed_result("MeshPort_Save could not write " + path);
    }
    context.bridge.progress(100.0);
    print_line("    " + path.substr(path.rfind('/') + 1) + ": " + std::to_string(mesh->vertex_count) + " vertices, " +
               std::to_string(mesh->triangle_count) + " triangles");
    // Kept for a raster step later in the pipeline.
    release_mesh(context.mesh, context.bridge);
    context.mesh = {mesh, destroy, mesh_bytes(*mesh)};
    return {};
}


// Reading the file is the step's likeliest failure, so it happens before anything is written;
// the mesh is kept for every raster step of the run.
void load_mesh_file(const StepInfo& step, StepContext& context) {
    const Options& o = context.options;
    if (o.mesh_file.empty() || context.mesh_file.mesh) return;
    const std::string named = "step " + std::string(step.name) + ": ";
    if (!context.native) throw HostError(named + "Velun.Native, which reads mesh files, is not loaded");
    auto* load = context.native->require<decltype(MeshPort_Load)>("MeshPort_Load");
    auto* destroy = context.native->require<decltype(MeshPort_Destroy)>("MeshPort_Destroy");
    InteropMesh* loaded = load(o.mesh_file.c_str(), &context.bridge);
    if (!loaded) throw HostError(named + "MeshPort_Load could not read " + o.mesh_file);
    if (loaded->vertex_count == 0 || loaded->triangle_count == 0) {
        destroy(loaded, &context.bridge);
        throw HostError(named + o.mesh_file + " holds no triangles to draw");
    }
    context.mesh_file = {loaded, destroy, mesh_bytes(*loaded)};
}

StepResult run_raster(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* render = library_of(step, context).require<decltype(MeshRasterizer_RenderMesh)>(step.export_name);
    const Options& o = context.options;
    const InteropMesh* mesh = o.mesh_file.empty() ? context.mesh.mesh : context.mesh_file.mesh;
    if (!mesh) return failed_result("step raster has no mesh: give --mesh FILE or run the mesh step before it");

    auto p = sized_record<MeshRasterizerParameters>(heights);
    // A mesh in world units meets the grid's heights at the terrain's own height to width ratio.
    p.height_scale = o.height_scale / o.extent;
    p.rotation_z = o.raster_rotation;
    p.scale = o.raster_scale;
    p.base_height = o.raster_base;
    Grid triangles(heights.width, heights.height);
    const int code = render(context.queue, mesh, heights.data(), triangles.data(), &p, &context.bridge);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    result.outputs.push_back(height_output(heights));
    result.outputs.push_back({"triangles", std::move(triangles), true, false});
    return result;
}

}  // namespace velun_host

// The mesh library finds its import helper beside its own file however the host named that file:
// a host that opened the library by a relative path and then changed its working folder still
// loads meshes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <velun/mesh.h>

#include "support/loaded_library.h"
#include "support/recording_bridge.h"

namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child (dlopen and chdir stay out of the test runner): its exit status.
int in_child(int (*body)(const char*), const char* argument) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        ::_exit(body(argument));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// 0: the library, opened as lib-folder-name/file-name from its parent folder, loaded `ply` after
// the working folder moved to /. 1 the library did not open, 2 the load gave null.
int load_after_chdir(const char* ply) {
    const fs::path library = VELUN_NATIVE_FILE;
    if (::chdir(library.parent_path().parent_path().c_str()) != 0) return 1;
    const std::string relative = (library.parent_path().filename() / library.filename()).string();
    const testing_library::Library opened(relative.c_str());
    if (!opened.loaded() || ::chdir("/") != 0) return 1;
    const auto load = EXPORT(opened, MeshPort_Load);
    const auto destroy = EXPORT(opened, MeshPort_Destroy);
    const InteropBridge bridge = testing_bridge::make_bridge();
    InteropMesh* mesh = load(ply, &bridge);
    if (mesh == nullptr) return 2;
    const bool whole = mesh->vertex_count == 3 && mesh->triangle_count == 1;
    destroy(mesh, &bridge);
    return whole ? 0 : 3;
}

TEST(MeshHelperLocation, ARelativeLibraryPathSurvivesAChangeOfFolder) {
    const fs::path ply = fs::temp_directory_path() / ("velun_helper_location_" + std::to_string(::getpid()) + ".ply");
    std::ofstream(ply) << "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                          "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                          "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
    EXPECT_EQ(in_child(load_after_chdir, ply.c_str()), 0);
    fs::remove(ply);
}

}  // namespace

// What the mesh file tests share: a scratch folder per test, a child process under an alarm for
// loads that may crash or hang, and the COLLADA document they build their meshes into.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace mesh_test {

// A fresh folder under /tmp for each test, removed with all it holds. Files go to dir_, which a
// test may move below root_ to have somewhere outside it.
class ScratchFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velun_mesh_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = dir_ = pattern;
    }
    void TearDown() override {
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
        return path(name);
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path root_, dir_;
};

// Runs `body` in a child process given `seconds` before SIGALRM: a crash, an abort or a hang shows
// as a status instead of taking the test runner down. The status is what `body` returned, or 128
// plus the signal that ended the child.
inline int child_status(const std::function<int()>& body, unsigned seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// 0 when `body` returns true within 30 s.
inline int in_child(const std::function<bool()>& body) {
    return child_status([&] { return body() ? 0 : 1; }, 30);
}

// One COLLADA geometry of `vertices` positions (x y z each) and `triangles` triangles whose
// corners `indices` lists.
inline std::string collada(const std::string& positions, int vertices, int triangles, const std::string& indices) {
    const std::string n = std::to_string(vertices);
    return "<?xml version=\"1.0\"?>\n"
           "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
           "<library_geometries><geometry id=\"m\"><mesh>\n"
           "<source id=\"p\"><float_array id=\"a\" count=\"" + std::to_string(3 * vertices) + "\">" + positions +
           "</float_array>\n"
           "<technique_common><accessor source=\"#a\" count=\"" + n + "\" stride=\"3\"><param name=\"X\" type=\"float\"/>"
           "<param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common>"
           "</source>\n<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>\n"
           "<triangles count=\"" + std::to_string(triangles) +
           "\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>" + indices +
           "</p></triangles>\n</mesh></geometry></library_geometries>\n"
           "<library_visual_scenes><visual_scene id=\"s\"><node><instance_geometry url=\"#m\"/></node>"
           "</visual_scene></library_visual_scenes>\n<scene><instance_visual_scene url=\"#s\"/></scene>\n"
           "</COLLADA>\n";
}

}  // namespace mesh_test

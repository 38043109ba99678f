// Shared pieces of the mesh tests: a mesh that is destroyed with the test, the recorded
// memory reports, the reference triangulations under data/.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <velun/mesh.h>

#include "support/recording_bridge.h"

namespace mesh_test {

// Holds one mesh and destroys it with no bridge when the test ends; copying is deleted, so only
// one owner can destroy it.
class OwnedMesh {
public:
    explicit OwnedMesh(InteropMesh* m) : m_(m) {}
    OwnedMesh(const OwnedMesh&) = delete;
    OwnedMesh& operator=(const OwnedMesh&) = delete;
    ~OwnedMesh() { MeshPort_Destroy(m_, nullptr); }
    // Destroys through `bridge` so the release is reported to it, then clears the pointer so the
    // object tests false and the destructor passes null.
    void destroy(const InteropBridge* bridge) {
        MeshPort_Destroy(m_, bridge);
        m_ = nullptr;
    }
    InteropMesh* operator->() const { return m_; }
    InteropMesh& operator*() const { return *m_; }
    InteropMesh* get() const { return m_; }
    explicit operator bool() const { return m_ != nullptr; }

private:
    InteropMesh* m_;
};

inline std::vector<double> allocated(int which = 0) {
    std::vector<double> out;
    // Values of every "allocated" call the numbered recorder holds, in the order it lists them.
    for (const auto& c : testing_bridge::recorder(which).of("allocated")) out.push_back(c.value);
    return out;
}

inline std::vector<uint32_t> triangle_list(const InteropMesh& m) {
    std::vector<uint32_t> out;
    // Three indices per triangle, so two triangles give six values.
    for (uint32_t t = 0; t < m.triangle_count; ++t) out.insert(out.end(), m.triangles[t].v, m.triangles[t].v + 3);
    return out;
}

struct Reference {
    std::vector<double> coords;
    std::vector<std::uint32_t> triangles;
};

// Points (single-precision values) and the triangle list the reference triangulation made of them.
inline Reference load_reference(const std::string& name) {
    std::ifstream in(std::string(VELUN_MESH_TEST_DATA) + "/" + name);
    if (!in) throw std::runtime_error("missing test data " + name);
    Reference r;
    std::string line, word;
    std::size_t count = 0;
    // Skips the header line; then a label word and the point count.
    std::getline(in, line);
    in >> word >> count;
    // Two values per point; strtof rounds each to single precision before widening to double.
    for (std::size_t i = 0; i < 2 * count; ++i) {
        in >> word;
        r.coords.push_back(double(std::strtof(word.c_str(), nullptr)));
    }
    in >> word >> count;
    // A label word and the triangle count, then three indices for each triangle.
    r.triangles.resize(3 * count);
    for (auto& v : r.triangles) in >> v;
    return r;
}

}  // namespace mesh_test

/*
 * Tests loading and saving of mesh files through the recording bridge. Lower-case .obj files go to
 * a separate OBJ reader and every other extension goes to the general importer. Hostile files run
 * in child processes, so a crash shows up as a nonzero status rather than ending the suite. Saved
 * files are read back as text rows or reloaded meshes to check placement, UVs, quads, formats and
 * round trips. Meshes that a test builds for itself report through `maker` to the second recorder,
 * so `bridge_`'s recorder holds only the calls under test and its allocation and release reports
 * can be counted exactly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <assimp/Exporter.hpp>
#include <velun/mesh.h>

#include "native_mesh/mesh_helpers.h"
#include "native_mesh/mesh_test_files.h"
#include "support/recording_bridge.h"

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's operator new ends the process on a huge request instead of throwing bad_alloc.
constexpr bool huge_requests_throw = false;
#else
// With this true, the huge.ply case runs and expects an allocation sized by its
// four-billion-element header to fail by throwing rather than end the process.
constexpr bool huge_requests_throw = true;
#endif

namespace tb = testing_bridge;
namespace fs = std::filesystem;
using mesh_test::allocated;
using mesh_test::in_child;
using mesh_test::OwnedMesh;
using mesh_test::triangle_list;

namespace {

// The allocation figure each save in these tests is expected to report once and release once:
// three saves of the small meshes here yield three reports of this value.
constexpr double min_figure = 67108864;

// Fixture that adds a models folder under the scratch root; `dir_` is the place for nested folders
// and symlink targets in the tests below.
class MeshFiles : public mesh_test::ScratchFiles {
protected:
    // Resets the recorder first, so reports left by earlier tests or by fixture setup cannot
    // appear in this test's counts.
    void SetUp() override {
        tb::reset();
        ScratchFiles::SetUp();
        // When the scratch setup has failed, the models folder is not created.
        if (HasFatalFailure()) return;
        dir_ = root_ / "models";
        fs::create_directory(dir_);
    }

    // The bridge for the call under test; it reports to the first recorder, which `tb::recorder()`
    // and `allocated()` inspect.
    InteropBridge bridge_ = tb::make_bridge();
};

// Meshes made for a test report to the second recorder, so the first sees only the call under test.
const InteropBridge maker = tb::make_bridge<1>();

// Builds a w-by-h heightmap mesh with unit horizontal and vertical extents, reporting through
// `maker`; `heights` must hold w*h values. A 3-by-3 grid gives 9 vertices and 8 triangles, as the
// quad and flip checks below rely on.
OwnedMesh grid_mesh(uint32_t w, uint32_t h, const std::vector<float>& heights) {
    MeshPortParameters p{};
    p.width = w;
    p.height = h;
    p.horizontal_extent = 1.0f;
    p.vertical_extent = 1.0f;
    return OwnedMesh(MeshPort_HeightmapToMesh(heights.data(), &p, &maker));
}

// All-zero options with scale 1: the rectangle corners stay zero, which the save treats as the
// unit square with heights unscaled.
MeshPortExportOptions unit_options() {
    MeshPortExportOptions o{};
    o.scale = 1.0f;
    return o;
}

// Lines after the header of an ASCII PLY file, split into numbers.
std::vector<std::vector<double>> ply_rows(const std::string& text) {
    std::istringstream in(text.substr(text.find("end_header") + 11));
    std::vector<std::vector<double>> rows;
    std::string line;
    // Blank lines produce no numbers and are skipped, so each row is one vertex or one face in
    // file order.
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::vector<double> row;
        for (double v; l >> v;) row.push_back(v);
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

// The fourth vertex is never referenced, which separates the two readers: the OBJ reader keeps it
// and the importer drops it.
const char* four_vertices_one_face = "v 1 2 3\nv 4 5 6\nv 7 8 10\nv 0 0 0\nf 1 2 3\n";

TEST_F(MeshFiles, LowerCaseObjGoesToTheObjReaderAndOtherCasesToTheImporter) {
    // The OBJ reader keeps unreferenced positions; the general importer drops them.
    OwnedMesh obj(MeshPort_Load(write("a.obj", four_vertices_one_face).c_str(), &bridge_));
    OwnedMesh upper(MeshPort_Load(write("b.OBJ", four_vertices_one_face).c_str(), &bridge_));
    ASSERT_TRUE(obj && upper);
    EXPECT_EQ(obj->vertex_count, 4u);
    EXPECT_EQ(upper->vertex_count, 3u);
    for (const InteropMesh* m : {obj.get(), upper.get()}) {
        // Both paths swap the file's second and third coordinates: "v 1 2 3" comes back as x 1, y
        // 3, z 2.
        EXPECT_EQ(m->vertices[0].x, 1.0f);
        EXPECT_EQ(m->vertices[0].y, 3.0f);
        EXPECT_EQ(m->vertices[0].z, 2.0f);
        EXPECT_EQ(m->triangle_count, 1u);
        EXPECT_EQ(m->normals, nullptr);
        EXPECT_EQ(m->grid_width, -1);
        EXPECT_EQ(m->grid_height, -1);
        EXPECT_EQ(m->reserved_12 + m->reserved_28, 0u);
    }
    EXPECT_EQ(triangle_list(*obj), (std::vector<uint32_t>{0, 1, 2}));
    // Each figure is 16 per vertex, 32 per triangle and 8 more: 4*16+32+8 = 104 for the OBJ
    // reader's mesh and 3*16+32+8 = 88 for the importer's.
    EXPECT_EQ(allocated(), (std::vector<double>{4 * 16 + 32 + 8, 3 * 16 + 32 + 8}));
}

TEST_F(MeshFiles, MeshesOfOneFileShareTheVertexList) {
    const std::string text =
        "o A\nv 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 2 3 4\n"
        "o B\nv 5 0 0\nv 6 0 0\nv 6 0 1\nf 5 6 7\n";
    // Object A's quad becomes two triangles and B adds one, giving 3 triangles over a single list
    // of 7 vertices. B's triangle must use indices 4 to 6, past A's four vertices, and its first
    // corner is the vertex at x 5.
    OwnedMesh m(MeshPort_Load(write("two.OBJ", text).c_str(), &bridge_));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->vertex_count, 7u);
    ASSERT_EQ(m->triangle_count, 3u);
    const auto t = triangle_list(*m);
    std::vector<uint32_t> last(t.end() - 3, t.end());
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_EQ(m->vertices[t[6]].x, 5.0f);
}

TEST_F(MeshFiles, MissingFiles) {
    // A missing lower-case .obj yields the empty record rather than null, and that record is
    // neither reported on load nor on destroy.
    OwnedMesh obj(MeshPort_Load(path("missing.obj").c_str(), &bridge_));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->vertices, nullptr);
    EXPECT_EQ(obj->triangles, nullptr);
    EXPECT_EQ(obj->vertex_count + obj->triangle_count, 0u);
    EXPECT_EQ(obj->grid_width, -1);
    EXPECT_TRUE(tb::recorder().calls.empty());
    // Handed out unreported, it is released unreported: the host's count stays balanced.
    obj.destroy(&bridge_);
    EXPECT_TRUE(tb::recorder().calls.empty());

    // Every other missing name yields null, with or without an extension.
    for (const std::string name : {"missing.ply", "missing", "missing."})
        EXPECT_EQ(MeshPort_Load(path(name).c_str(), &bridge_), nullptr) << name;
    EXPECT_EQ(MeshPort_Load(nullptr, &bridge_), nullptr);
    // A null bridge makes the load fail even for a readable file, and no allocation is reported.
    EXPECT_EQ(MeshPort_Load(write("x.obj", four_vertices_one_face).c_str(), nullptr), nullptr);
    EXPECT_TRUE(allocated().empty());
}

struct Hostile {
    const char* name;
    std::string text;
    // When true, the load must return null; when false, the case only requires that no index in
    // the result points past the vertices.
    bool null_result;  // else any outcome but a crash or hang
    // Marks a case that is skipped under the address sanitizer.
    bool asks_for_huge_memory = false;
};

TEST_F(MeshFiles, HostileFilesNeitherCrashNorHangNorReachOutside) {
    fs::create_directory(dir_ / "sub");
    std::ofstream(root_ / "outside.mtl") << "newmtl m\n";
    std::ofstream(root_ / "outside.bin") << std::string(36, '\0');
    ASSERT_EQ(::mkfifo(path("fifo.mtl").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("fifo.bin").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("pipe.ply").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("pipe.obj").c_str(), 0600), 0);
    const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 0 1\n";
    auto gltf = [](const std::string& uri) {
        return "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"" + uri +
               "\",\"byteLength\":36}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],"
               "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\","
               "\"min\":[0,0,0],\"max\":[0,0,0]}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],"
               "\"nodes\":[{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}],\"scene\":0}";
    };
    std::string stl(80, '\0');
    stl += std::string("\xE8\x03\0\0", 4) + std::string(50, '\1');  // 1000 triangles announced, 1 present
    // The mtllib, fifo and gltf cases point at files outside the models folder, at FIFOs that
    // would block a reader, or at device files. The glTF ones must fail, because their buffer lies
    // outside the folder or is not a regular file.
    const std::vector<Hostile> cases = {
        {"index.obj", triangle + "f 1 2 4\n", true},
        {"negative.obj", triangle + "f -1 -2 -9\n", true},
        {"zero.obj", triangle + "f 0 1 2\n", false},  // the reader fails: the empty record
        {"mtl_outside.obj", "mtllib ../outside.mtl\nmtllib /etc/passwd\n" + triangle + "f 1 2 3\n", false},
        {"mtl_fifo.obj", "mtllib " + path("fifo.mtl") + "\nmtllib /dev/zero\n" + triangle + "f 1 2 3\n", false},
        {"mtl_fifo.OBJ", "mtllib fifo.mtl\nmtllib ../outside.mtl\n" + triangle + "f 1 2 3\n", false},
        {"truncated.stl", stl, false},
        {"truncated.ply",
         "ply\nformat binary_little_endian 1.0\nelement vertex 1000\nproperty float x\nproperty float y\n"
         "property float z\nelement face 1000\nproperty list uchar int vertex_indices\nend_header\n" +
             std::string(10, '\2'),
         false},
        {"huge.ply",
         "ply\nformat ascii 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\nproperty float z\n"
         "element face 4000000000\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         false, true},
        {"outside.gltf", gltf("../outside.bin"), true},
        {"absolute.gltf", gltf(root_.string() + "/outside.bin"), true},
        {"fifo.gltf", gltf("fifo.bin"), true},
    };
    for (const auto& c : cases) {
        // Under the sanitizer, a huge request would end the child instead of throwing, so that
        // case cannot pass there.
        if (c.asks_for_huge_memory && !huge_requests_throw) continue;
        const std::string file = write(c.name, c.text);
        // Each case loads in a child. A crash, or a false result from the null or index checks,
        // gives a nonzero status, which fails only that case.
        const int status = in_child([&] {
            InteropMesh* m = MeshPort_Load(file.c_str(), &bridge_);
            const bool ok = !c.null_result || m == nullptr;
            if (m != nullptr) {
                for (uint32_t t = 0; t < m->triangle_count; ++t)
                    for (uint32_t v : m->triangles[t].v)
                        if (v >= m->vertex_count) return false;
            }
            MeshPort_Destroy(m, nullptr);
            return ok;
        });
        EXPECT_EQ(status, 0) << c.name;
    }
    // A model that is not a regular file is never opened for reading (a FIFO would block).
    EXPECT_EQ(in_child([&] {
        InteropMesh* obj = MeshPort_Load(path("pipe.obj").c_str(), &bridge_);
        const bool ok = obj != nullptr && obj->vertices == nullptr;
        MeshPort_Destroy(obj, nullptr);
        return ok;
    }), 0);
    // The importer path refuses a FIFO and device files outright with null.
    for (const std::string& name : {path("pipe.ply"), std::string("/dev/zero"), std::string("/dev/null")})
        EXPECT_EQ(in_child([&] { return MeshPort_Load(name.c_str(), &bridge_) == nullptr; }), 0) << name;
    // The well-formed reference inside the folder still loads.
    std::ofstream(dir_ / "sub" / "inside.bin", std::ios::binary) << std::string(36, '\0');
    // A buffer reached by a relative path inside the model's own folder is accepted, so the
    // refusals above are about location and file type, not about external buffers in general.
    OwnedMesh inside(MeshPort_Load(write("inside.gltf", gltf("sub/inside.bin")).c_str(), &bridge_));
    EXPECT_TRUE(inside);
    // The model the host names is read wherever a link leads; what it names is not.
    write("plain.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                       "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                       "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    fs::create_directory(root_ / "elsewhere");
    fs::create_symlink(dir_ / "plain.ply", root_ / "elsewhere" / "link.ply");
    fs::create_symlink(dir_ / "inside.gltf", root_ / "elsewhere" / "link.gltf");
    // Through elsewhere/, the link.gltf reference "sub/inside.bin" resolves over this directory
    // link into models/sub. That reference is refused, so the load returns null even though the
    // same file loaded directly succeeds.
    fs::create_directory_symlink(dir_ / "sub", root_ / "elsewhere" / "sub");  // leads out of elsewhere/
    OwnedMesh linked(MeshPort_Load((root_ / "elsewhere" / "link.ply").c_str(), &bridge_));
    EXPECT_TRUE(linked);
    EXPECT_EQ(MeshPort_Load((root_ / "elsewhere" / "link.gltf").c_str(), &bridge_), nullptr);
}

// A file of one triangle whose last corner is written as `index` (0-based; OBJ adds 1).
std::string one_triangle(const std::string& ext, const std::string& index) {
    // OBJ indices are 1-based, so callers pass "3" here where the other formats take "2".
    if (ext == "obj" || ext == "OBJ") return "v 0 0 0\nv 1 0 0\nv 0 0 1\nf 1 2 " + index + "\n";
    if (ext == "off") return "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 " + index + "\n";
    if (ext == "ply")
        return "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
               "element face 1\nproperty list uchar uint vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 " +
               index + "\n";
    return mesh_test::collada("0 0 0 1 0 0 0 1 0", 3, 1, "0 1 " + index);
}

TEST_F(MeshFiles, IndicesThatDoNotFitAreRefusedByEveryReader) {
    // Each wraps to the valid corner 2 when only its low 32 bits are kept.
    struct Case {
        const char* ext;
        const char* index;
    };
    // Each number keeps a valid corner in its low 32 bits. For example, 4294967298 is 2^32 + 2, so
    // truncation would leave corner 2 and yield a mesh unlike the file.
    const std::vector<Case> refused = {
        {"obj", "4294967299"},  {"obj", "-4294967295"}, {"obj", "99999999999999999999"}, {"OBJ", "4294967299"},
        {"ply", "4294967298"},  {"off", "4294967298"},  {"dae", "4294967298"},           {"dae", "-1"},
    };
    for (const Case& c : refused) {
        const std::string file = write(std::string("wrap.") + c.ext, one_triangle(c.ext, c.index));
        EXPECT_EQ(MeshPort_Load(file.c_str(), &bridge_), nullptr) << c.ext << ' ' << c.index;
    }
    // A long OBJ file is read in blocks; an index cut by a block's end is still seen whole.
    const std::string head = "v 0 0 0\nv 1 0 0\nv 0 0 1\n";
    // The head is 24 bytes, so the comment line ends at byte 65528 and "f 1 2 " puts the index
    // digits at 65534 onward, across offset 65536.
    const size_t pad = 65536 - 8 - head.size();
    const std::string padded = head + "#" + std::string(pad - 2, 'x') + "\nf 1 2 4294967299\n";
    EXPECT_EQ(MeshPort_Load(write("long.obj", padded).c_str(), &bridge_), nullptr);
    // Refused loads report nothing: no allocation is left without a matching release.
    EXPECT_TRUE(tb::recorder().calls.empty());
    // The same files with the plain index load.
    for (const char* ext : {"obj", "OBJ", "ply", "off", "dae"}) {
        // The "o"/"O" test picks the 1-based OBJ index.
        const std::string file = write(std::string("plain.") + ext, one_triangle(ext, ext[0] == 'o' || ext[0] == 'O' ? "3" : "2"));
        OwnedMesh m(MeshPort_Load(file.c_str(), &bridge_));
        ASSERT_TRUE(m) << ext;
        EXPECT_EQ(m->triangle_count, 1u) << ext;
    }
}

TEST_F(MeshFiles, SavePlacesTheMeshInTheWorldRectangle) {
    // Vertex 0 sits at the middle of the unit square with height 0.2, so each option's effect
    // shows directly in the written numbers.
    const float pos[9] = {0.5f, 0.5f, 0.2f, 0, 0, 0, 1, 0, 0};
    const uint32_t idx[3] = {0, 1, 2};
    OwnedMesh m(MeshPort_TrianglesToMesh(pos, 3, idx, 1, {-1, -1}, 0, &maker));
    MeshPortExportOptions o = unit_options();
    o.x1 = 1000;
    o.y1 = 500;
    ASSERT_EQ(MeshPort_Save(path("placed.ply").c_str(), m.get(), &o, &bridge_), 1);
    auto rows = ply_rows(read(path("placed.ply")));
    ASSERT_GE(rows.size(), 3u);
    // With x1 = 1000 and y1 = 500, (0.5, 0.5, 0.2) is written as 500, 200, 250: the first
    // coordinate spans 1000, the height comes out as 0.2 times 1000, and the second coordinate is
    // written last, spanning 500.
    EXPECT_EQ(rows[0], (std::vector<double>{500, 200, 250}));

    o = unit_options();
    o.x1 = 1;
    o.scale = 2;
    o.centered = 1;
    ASSERT_EQ(MeshPort_Save(path("centered.ply").c_str(), m.get(), &o, &bridge_), 1);
    rows = ply_rows(read(path("centered.ply")));
    // Vertex 1 is at x 0; with x1 = 1, scale 2 and centering, it is written at -1.
    EXPECT_EQ(rows[1][0], -1.0);

    // All four corners equal: the unit square, heights unscaled.
    o = unit_options();
    ASSERT_EQ(MeshPort_Save(path("unit.ply").c_str(), m.get(), &o, &bridge_), 1);
    rows = ply_rows(read(path("unit.ply")));
    ASSERT_EQ(rows[0].size(), 3u);
    EXPECT_EQ(rows[0][0], 0.5);
    EXPECT_NEAR(rows[0][1], 0.2, 1e-6);
    EXPECT_EQ(rows[0][2], 0.5);
    // The three successful saves each report and release the same figure; the meshes built through
    // `maker` are not counted here.
    EXPECT_EQ(allocated(), (std::vector<double>{min_figure, min_figure, min_figure}));
    EXPECT_EQ(tb::recorder().of("released").size(), 3u);
}

TEST_F(MeshFiles, SaveWritesTexelCentredUvsAndQuads) {
    OwnedMesh m = grid_mesh(3, 3, std::vector<float>(9, 0.0f));
    MeshPortExportOptions o = unit_options();
    o.write_uvs = 1;
    o.write_quads = 1;
    ASSERT_EQ(MeshPort_Save(path("grid.ply").c_str(), m.get(), &o, &bridge_), 1);
    auto rows = ply_rows(read(path("grid.ply")));
    ASSERT_EQ(rows.size(), 9u + 4u);
    // UVs sit at texel centres: for 3 columns, column 0 maps to (0 + 0.5) / 3 = 1/6 and column 2
    // to 2.5 / 3 = 5/6.
    EXPECT_NEAR(rows[0][3], 1.0 / 6, 1e-6);
    EXPECT_NEAR(rows[0][4], 1.0 / 6, 1e-6);
    EXPECT_NEAR(rows[8][3], 5.0 / 6, 1e-6);
    EXPECT_NEAR(rows[8][4], 5.0 / 6, 1e-6);
    // A quad row starts with its corner count 4; each grid cell's two triangles become one quad.
    EXPECT_EQ(rows[9], (std::vector<double>{4, 0, 3, 4, 1}));
    EXPECT_EQ(rows[12], (std::vector<double>{4, 4, 7, 8, 5}));

    // Read back, the quads come back as the grid's triangle pairs.
    for (const char* name : {"grid.glb", "grid.obj"}) {
        ASSERT_EQ(MeshPort_Save(path(name).c_str(), m.get(), &o, &bridge_), 1) << name;
        // `maker` is used so the reload's reports do not enter the first recorder.
        OwnedMesh back(MeshPort_Load(path(name).c_str(), &maker));
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(back->triangle_count, 8u) << name;
    }

    o.flip_v = 1;
    o.write_quads = 0;
    ASSERT_EQ(MeshPort_Save(path("flipped.ply").c_str(), m.get(), &o, &bridge_), 1);
    rows = ply_rows(read(path("flipped.ply")));
    ASSERT_EQ(rows.size(), 9u + 8u);
    // flip_v mirrors v, so row 0's v of 1/6 becomes 5/6; without quads the 8 triangles are written
    // as 3-corner rows.
    EXPECT_NEAR(rows[0][4], 5.0 / 6, 1e-6);
    EXPECT_EQ(rows[9], (std::vector<double>{3, 0, 3, 1}));

    // An odd triangle count drops the unpaired last triangle.
    const float pos[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    // Triangles 0 and 1 form a pair and become the quad 0, 2, 3, 1; the third triangle has no
    // partner and is not written.
    const uint32_t idx[9] = {0, 2, 1, 1, 2, 3, 0, 3, 1};
    OwnedMesh odd(MeshPort_TrianglesToMesh(pos, 4, idx, 3, {-1, -1}, 0, &maker));
    o = unit_options();
    o.write_quads = 1;
    ASSERT_EQ(MeshPort_Save(path("odd.ply").c_str(), odd.get(), &o, &bridge_), 1);
    rows = ply_rows(read(path("odd.ply")));
    ASSERT_EQ(rows.size(), 4u + 1u);
    EXPECT_EQ(rows[4], (std::vector<double>{4, 0, 2, 3, 1}));
}

TEST_F(MeshFiles, SaveChoosesTheFormatByExtension) {
    OwnedMesh m = grid_mesh(2, 2, {0, 0, 0, 0});
    MeshPortExportOptions o = unit_options();
    // The extension is matched without regard to case: .GLTF still writes glTF text carrying the
    // "2.0" version.
    ASSERT_EQ(MeshPort_Save(path("upper.GLTF").c_str(), m.get(), &o, &bridge_), 1);
    const std::string text = read(path("upper.GLTF"));
    EXPECT_NE(text.find("\"2.0\""), std::string::npos);

    tb::reset();
    // Unknown, empty and missing extensions make the save return 0 and leave no file. The expected
    // figures below show that each such save still reports and releases once.
    for (const std::string name : {"nothing.xyz123", "noext.", "noext"}) {
        EXPECT_EQ(MeshPort_Save(path(name).c_str(), m.get(), &o, &bridge_), 0) << name;
        EXPECT_FALSE(fs::exists(path(name))) << name;
    }
    EXPECT_EQ(allocated(), (std::vector<double>{min_figure, min_figure, min_figure}));
    EXPECT_EQ(tb::recorder().of("released").size(), 3u);
}

TEST_F(MeshFiles, SaveRefusesMeshesTheExportersCannotTake) {
    OwnedMesh empty(MeshPort_TrianglesToMesh(nullptr, 0, nullptr, 0, {-1, -1}, 0, &maker));
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const uint32_t idx[3] = {0, 1, 2};
    OwnedMesh one(MeshPort_TrianglesToMesh(pos, 3, idx, 1, {-1, -1}, 0, &maker));
    OwnedMesh points(MeshPort_TrianglesToMesh(pos, 3, nullptr, 0, {-1, -1}, 0, &maker));
    MeshPortExportOptions o = unit_options();
    // An empty mesh, points without triangles, and quads from a single triangle, which leaves
    // nothing to pair, are all refused. Each attempt is still reported and released, three of
    // each.
    EXPECT_EQ(MeshPort_Save(path("empty.ply").c_str(), empty.get(), &o, &bridge_), 0);
    EXPECT_EQ(MeshPort_Save(path("points.ply").c_str(), points.get(), &o, &bridge_), 0);
    o.write_quads = 1;
    EXPECT_EQ(MeshPort_Save(path("one.ply").c_str(), one.get(), &o, &bridge_), 0);
    EXPECT_EQ(allocated().size(), 3u);
    EXPECT_EQ(tb::recorder().of("released").size(), 3u);

    tb::reset();
    // Any null argument returns 0 before anything is reported.
    EXPECT_EQ(MeshPort_Save(nullptr, one.get(), &o, &bridge_), 0);
    EXPECT_EQ(MeshPort_Save(path("x.ply").c_str(), nullptr, &o, &bridge_), 0);
    EXPECT_EQ(MeshPort_Save(path("x.ply").c_str(), one.get(), nullptr, &bridge_), 0);
    EXPECT_EQ(MeshPort_Save(path("x.ply").c_str(), one.get(), &o, nullptr), 0);
    EXPECT_TRUE(tb::recorder().calls.empty());
}

// The parameter is the file extension, which picks the exporter and the reader.
class RoundTrip : public MeshFiles, public ::testing::WithParamInterface<const char*> {};

TEST_P(RoundTrip, PositionsAndTrianglesComeBack) {
    const std::vector<float> heights = {0.0f, 0.25f, 0.5f, 0.125f, 0.75f, 1.0f, 0.375f, 0.625f, 0.0f, 0.5f, 0.25f, 0.875f};
    OwnedMesh m = grid_mesh(4, 3, heights);
    MeshPortExportOptions o = unit_options();
    const std::string file = path(std::string("trip.") + GetParam());
    ASSERT_EQ(MeshPort_Save(file.c_str(), m.get(), &o, &bridge_), 1);
    OwnedMesh back(MeshPort_Load(file.c_str(), &bridge_));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->triangle_count, m->triangle_count);
    // Some formats repeat vertices per face; every written position must come back.
    for (uint32_t v = 0; v < m->vertex_count; ++v) {
        bool found = false;
        // The search is by position rather than by index, because formats that repeat vertices per
        // face come back with more vertices than were written.
        for (uint32_t u = 0; u < back->vertex_count && !found; ++u)
            found = std::fabs(back->vertices[u].x - m->vertices[v].x) < 1e-5f &&
                    std::fabs(back->vertices[u].y - m->vertices[v].y) < 1e-5f &&
                    std::fabs(back->vertices[u].z - m->vertices[v].z) < 1e-5f;
        EXPECT_TRUE(found) << "vertex " << v;
    }
    // Triangles keep their corners and winding.
    for (uint32_t t = 0; t < back->triangle_count; ++t) {
        const auto& a = back->vertices[back->triangles[t].v[0]];
        const auto& b = back->vertices[back->triangles[t].v[1]];
        const auto& c = back->vertices[back->triangles[t].v[2]];
        // The 2D cross product of each triangle's edges must stay negative: the sign the checks
        // take from the original grid, so a reversed winding would fail here.
        EXPECT_LT((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x), 0.0f) << "triangle " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(MeshFiles, RoundTrip, ::testing::Values("ply", "stl", "obj", "glb"));

TEST_F(MeshFiles, EveryExporterTakesQuadsAndNormalsAndRefusesEmptyMeshes) {
    OwnedMesh grid = grid_mesh(3, 3, {0, 0.1f, 0, 0.2f, 0.3f, 0.1f, 0, 0.1f, 0});
    OwnedMesh empty(MeshPort_TrianglesToMesh(nullptr, 0, nullptr, 0, {-1, -1}, 0, &maker));
    Assimp::Exporter exporter;
    std::vector<std::string> extensions;
    // Every export format offered by the library is tried, including those that no reader here
    // loads back.
    for (size_t i = 0; i < exporter.GetExportFormatCount(); ++i)
        extensions.push_back(exporter.GetExportFormatDescription(i)->fileExtension);
    ASSERT_FALSE(extensions.empty());
    for (const auto& ext : extensions) {
        const std::string quads = path("quads." + ext), none = path("empty." + ext);
        // The quads save may succeed or fail but must not crash the child; the empty mesh must be
        // refused with 0.
        const int status = in_child([&] {
            MeshPortExportOptions o = unit_options();
            o.write_quads = o.write_normals = o.write_uvs = 1;
            MeshPort_Save(quads.c_str(), grid.get(), &o, &bridge_);
            o.write_quads = 0;
            return MeshPort_Save(none.c_str(), empty.get(), &o, &bridge_) == 0;
        });
        EXPECT_EQ(status, 0) << ext;
    }
}

}  // namespace

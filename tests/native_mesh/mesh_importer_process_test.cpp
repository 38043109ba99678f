// The general importer runs in a helper process: files it crashes, loops or runs out of memory on
// give null and leave the caller running, valid files load as they do in process, and a helper
// that is missing or misbehaves gives null and leaves no process or descriptor behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <velun/mesh.h>

#include "mesh/import_process.h"
#include "mesh/mesh_files.h"
#include "native_mesh/mesh_seeds.h"
#include "native_mesh/mesh_test_files.h"
#include "support/recording_bridge.h"

namespace importer_process {

namespace tb = testing_bridge;
using namespace mesh_seeds;

struct Named {
    std::string name;  // the extension picks the reader
    std::string bytes;
};

// Loads `file` the way a host does. 10 null with nothing reported, 11 a mesh whose indices are in
// range, reported once and released with the same figure, 1 anything else.
int load_code(const std::string& file) {
    tb::reset();
    const InteropBridge bridge = tb::make_bridge();
    InteropMesh* m = MeshPort_Load(file.c_str(), &bridge);
    if (m == nullptr) return tb::recorder().calls.empty() ? 10 : 1;
    for (uint32_t t = 0; t < m->triangle_count; ++t)
        for (uint32_t v : m->triangles[t].v)
            if (v >= m->vertex_count) return 1;
    const double figure = double(m->vertex_count) * 16 + double(m->triangle_count) * 32 + 8;
    MeshPort_Destroy(m, &bridge);
    const auto allocated = tb::recorder().of("allocated"), released = tb::recorder().of("released");
    const bool balanced = allocated.size() == 1 && released.size() == 1 && allocated[0].value == figure &&
                          released[0].value == figure;
    return balanced ? 11 : 1;
}

// No child process of ours is left, running or a zombie.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

size_t open_descriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.path().empty() ? 0 : 1;
    return n;
}

std::string repeat(const std::string& text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string x3d(const std::string& coord_index) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<X3D profile=\"Interchange\" version=\"3.2\"><Scene><Shape>"
           "<IndexedFaceSet coordIndex=\"" + coord_index + "\"><Coordinate point=\"0 0 0 1 0 0 0 1 0 1 1 0.5\"/>"
           "</IndexedFaceSet></Shape></Scene></X3D>\n";
}

// The classes of damage the importer could not survive in the host's process, a few of each,
// made from the valid seeds.
std::vector<Named> damaged_files() {
    std::vector<Named> out;
    const std::vector<Part> parts = three_mf_parts();  // content types, start relationship, model
    {
        std::vector<Part> twice = parts;
        twice.insert(twice.begin() + 1, {"_rels/.rels", three_mf_rels("/3D/other.model")});
        out.push_back({"two_rels.3mf", zip(twice)});
        std::vector<Part> long_name = parts;
        const std::string name = "3D/" + std::string(257, 'm') + ".model";
        long_name[1].data = three_mf_rels("/" + name);
        long_name[2].name = name;
        out.push_back({"long_start_part.3mf", zip(long_name)});
        std::vector<Part> nul = parts;
        nul[1].data.insert(nul[1].data.find("Target="), 1, '\0');
        out.push_back({"nul_in_rels.3mf", zip(nul)});
        std::vector<Part> self = parts;
        self[2].data = replaced(self[2].data, self[2].data.substr(self[2].data.find("<mesh>"),
                                                                   self[2].data.find("</mesh>") + 7 -
                                                                       self[2].data.find("<mesh>")),
                                "<components><component objectid=\"1\"/></components>");
        out.push_back({"self_component.3mf", zip(self)});
    }
    for (const char* manifest : {"<dae_root></dae_root>", "<x/>"})
        out.push_back({std::string(manifest[1] == 'x' ? "x" : "dae_root") + "_manifest.zae",
                       zip({{"manifest.xml", manifest}, {"model.dae", collada()}})});
    std::string ply = replaced(ply_ascii(), "element face 2", "element face 3");
    out.push_back({"empty_face_line.ply", replaced(ply, "3 0 2 1\n", "3 0 2 1\n0\n")});
    const std::string dae = collada();
    out.push_back({"polylist_without_vcount.dae",
                   replaced(replaced(dae, "<triangles count=\"2\">", "<polylist count=\"2\">"), "</triangles>",
                            "</polylist>")});
    out.push_back({"double_separator.x3d", x3d("0 3 -1 -1 0 2 1 -1 1 2 3 -1")});
    const std::string node = "<node><instance_geometry url=\"#m\"/></node>";
    out.push_back({"nested_nodes.dae",
                   replaced(dae, node, repeat("<node>", 10000) + node + repeat("</node>", 10000))});
    out.push_back({"instance_of_own_node.dae",
                   replaced(dae, node, "<node id=\"n\"><instance_node url=\"#n\"/><instance_geometry url=\"#m\"/></node>")});
    const std::string gltf = gltf_text();
    std::string chain = "\"nodes\":[";
    for (int i = 0; i < 50000; ++i) chain += "{\"children\":[" + std::to_string(i + 1) + "]},";
    out.push_back({"child_chain.gltf", replaced(gltf, "\"nodes\":[", chain)});
    out.push_back({"nested_extras.gltf", replaced(gltf, "\"version\":\"2.0\"",
                                                  "\"version\":\"2.0\",\"extras\":" + repeat("[", 500000) +
                                                      repeat("]", 500000))});
    const std::string fbx = exported("fbxa");
    if (!fbx.empty()) {
        // The model (the first object connected) connected to itself as well, written without the
        // space after "C:" that the pre-import check looked for.
        const size_t first = fbx.find("C: \"OO\", ") + 9, last = fbx.rfind("C: \"OO\", ");
        const std::string id = fbx.substr(first, fbx.find(',', first) - first);
        const size_t after = fbx.find('\n', last) + 1;
        out.push_back({"cycle.fbx", fbx.substr(0, after) + "\tC:\"OO\", " + id + ", " + id + "\n" + fbx.substr(after)});
    }
    // A stray character the check looks for only in the first kilobyte.
    const std::string late_stray = replaced(replaced(dae, "<COLLADA", "<!-- " + std::string(2000, 'c') + " -->\n<COLLADA"),
                                            "<p>0 2 1", "<p>0 2!1");
    out.push_back({"late_stray.dae", late_stray});
    out.push_back({"late_stray.zae", zip({{"model.dae", late_stray}})});
    out.push_back({"bomb.off", "OFF\n1000000000 2 0\n0 0 0\n"});
    out.push_back({"input_offset.dae", replaced(dae, "offset=\"0\"", "offset=\"1000000000\"")});
    const std::string assbin = exported("assbin");
    // Four bytes of the exported seed (995 bytes from this importer) set to 2^31 - 1: the first
    // ended the importer with a segmentation fault, the second with an abort.
    for (const size_t at : {size_t(554), size_t(645)}) {
        if (assbin.size() < at + 4) continue;
        std::string mutated = assbin;
        mutated.replace(at, 4, "\xFF\xFF\xFF\x7F");
        out.push_back({"at_" + std::to_string(at) + ".assbin", mutated});
    }
    // Files whose own checks an appended empty zip end record used to skip.
    out.push_back({"header_cut_zip_end.ply", with_empty_zip_end(ply_ascii().substr(0, 40))});
    std::string long_chunk = glb();
    long_chunk[15] = char(0x7F);  // a JSON chunk of 2 GB
    out.push_back({"long_chunk_zip_end.glb", with_empty_zip_end(long_chunk)});
    return out;
}

using ImporterProcess = mesh_test::ScratchFiles;

TEST_F(ImporterProcess, DamagedFilesGiveNullOrAValidMeshAndTheCallerLives) {
    for (const Named& f : damaged_files()) {
        const std::string file = write(f.name, f.bytes);
        // The alarm is the bound a file under 1 MiB is held to; each load runs in a child of its own.
        const int status = mesh_test::child_status([&] { return load_code(file); }, 20);
        EXPECT_TRUE(status == 10 || status == 11) << f.name << ": " << status;
    }
    EXPECT_TRUE(no_children());
}

// The same positions and triangles as the importer gives in this process, byte for byte.
TEST_F(ImporterProcess, ValidFilesLoadAsTheyDoInProcess) {
    std::vector<Named> files = {{"ascii.ply", ply_ascii()},   {"binary.ply", ply_binary()},
                                {"ascii.stl", stl_ascii()},   {"binary.stl", stl_binary()},
                                {"seed.off", off_text()},     {"seed.gltf", gltf_text()},
                                {"seed.glb", glb()},          {"seed.dae", collada()},
                                {"seed.3ds", three_ds()},     {"seed.3mf", zip(three_mf_parts())},
                                {"seed.zae", zip({{"model.dae", collada()}})}, {"seed.OBJ", obj_text()},
                                {"seed.x3d", x3d("0 2 1 -1 1 2 3 -1")}};
    for (const char* format : {"fbxa", "assbin"}) {
        const std::string bytes = exported(format);
        if (!bytes.empty()) files.push_back({std::string("seed.") + (format[0] == 'f' ? "fbx" : "assbin"), bytes});
    }
    for (const Named& f : files) {
        const std::string file = write(f.name, f.bytes);
        const InteropBridge bridge = tb::make_bridge();
        InteropMesh* loaded = MeshPort_Load(file.c_str(), &bridge);
        const mesh_port::MeshPtr here = mesh_port::import_in_process(file.c_str());
        ASSERT_NE(loaded, nullptr) << f.name;
        ASSERT_NE(here, nullptr) << f.name;
        EXPECT_EQ(loaded->triangle_count, 2u) << f.name;
        EXPECT_EQ(loaded->vertex_count, here->vertex_count) << f.name;
        EXPECT_EQ(loaded->triangle_count, here->triangle_count) << f.name;
        EXPECT_EQ(loaded->normals, nullptr) << f.name;
        EXPECT_EQ(loaded->grid_width, -1) << f.name;
        if (loaded->vertex_count == here->vertex_count && loaded->triangle_count == here->triangle_count) {
            EXPECT_EQ(std::memcmp(loaded->vertices, here->vertices, 16 * size_t(here->vertex_count)), 0) << f.name;
            EXPECT_EQ(std::memcmp(loaded->triangles, here->triangles, 16 * size_t(here->triangle_count)), 0)
                << f.name;
        }
        MeshPort_Destroy(loaded, &bridge);
    }
}

// A stand-in helper: a shell script that sends `reply` (a file it cats) or does `action`.
class FakeHelper : public mesh_test::ScratchFiles {
protected:
    void SetUp() override {
        ScratchFiles::SetUp();
        if (HasFatalFailure()) return;
        model_ = write("seed.ply", ply_ascii());
        descriptors_ = open_descriptors();
    }
    void TearDown() override {
        EXPECT_TRUE(no_children());
        EXPECT_EQ(open_descriptors(), descriptors_);
        ScratchFiles::TearDown();
    }

    std::string script(const std::string& body) {
        const std::string file = write("helper.sh", "#!/bin/sh\n" + body + "\n");
        ::chmod(file.c_str(), 0755);
        return file;
    }
    // The reply a helper sends for `vertices` and `triangles` (counts may be set apart from them).
    static std::string reply(uint64_t vertex_count, uint64_t triangle_count, const std::vector<float>& vertices,
                             const std::vector<uint32_t>& triangles, bool end = true) {
        std::string out = "VLMR";
        put(out, uint32_t(1));
        put(out, vertex_count);
        put(out, triangle_count);
        for (size_t i = 0; i + 2 < vertices.size(); i += 3) {
            for (size_t k = 0; k < 3; ++k) put(out, vertices[i + k]);
            put(out, 7.0f);  // the fourth word, which the loader clears
        }
        for (size_t i = 0; i + 2 < triangles.size(); i += 3) {
            for (size_t k = 0; k < 3; ++k) put(out, triangles[i + k]);
            put(out, uint32_t(9));
        }
        if (end) out += std::string("VLMREND\0", 8);
        return out;
    }
    mesh_port::MeshPtr run(const std::string& reply_bytes, int64_t wall_ms = 10000) {
        write("reply.bin", reply_bytes);
        return mesh_port::load_in_helper(model_.c_str(), script("cat '" + path("reply.bin") + "' >&3"), wall_ms);
    }

    const std::vector<float> square = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0.5f};
    const std::vector<uint32_t> two = {0, 2, 1, 1, 2, 3};
    std::string model_;
    size_t descriptors_ = 0;
};

TEST_F(FakeHelper, AWholeReplyIsTheMesh) {
    const mesh_port::MeshPtr mesh = run(reply(4, 2, square, two));
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->vertex_count, 4u);
    ASSERT_EQ(mesh->triangle_count, 2u);
    EXPECT_EQ(mesh->vertices[3].z, 0.5f);
    EXPECT_EQ(mesh->vertices[3].unused, 0.0f);
    EXPECT_EQ(mesh->triangles[1].v[2], 3u);
    EXPECT_EQ(mesh->triangles[1].unused, 0u);
    EXPECT_EQ(mesh->grid_width, -1);
    EXPECT_EQ(mesh->normals, nullptr);
}

TEST_F(FakeHelper, RepliesThatDoNotHoldTogetherGiveNull) {
    std::string other_version = reply(4, 2, square, two);
    other_version[4] = 2;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"more vertices than sent", reply(5, 2, square, two)},
        {"more triangles than sent", reply(4, 3, square, two)},
        {"fewer vertices than sent", reply(3, 2, square, two)},
        {"a count beyond 32 bits", reply(uint64_t(1) << 32, 2, square, two)},
        {"billions announced, nothing sent", reply(UINT32_MAX, UINT32_MAX, {}, {}, false)},
        {"an index at the vertex count", reply(4, 2, square, {0, 2, 1, 1, 2, 4})},
        {"no end marker", reply(4, 2, square, two, false)},
        {"bytes after the end", reply(4, 2, square, two) + "x"},
        {"another version", other_version},
        {"nothing", ""},
        {"not a reply", "mesh: 4 vertices\n"},
    };
    for (const auto& [what, bytes] : cases) EXPECT_EQ(run(bytes), nullptr) << what;
}

TEST_F(FakeHelper, AHelperThatEndsOrHangsMidReplyGivesNull) {
    const std::string whole = reply(4, 2, square, two);
    write("reply.bin", whole);
    const std::string reply_file = "'" + path("reply.bin") + "'";
    const std::vector<std::pair<const char*, std::string>> scripts = {
        {"killed mid-reply", "head -c 60 " + reply_file + " >&3; kill -9 $$"},
        {"whole reply, then killed", "cat " + reply_file + " >&3; kill -9 $$"},
        {"exits mid-reply", "head -c 60 " + reply_file + " >&3; exit 0"},
        {"hangs mid-reply", "head -c 60 " + reply_file + " >&3; exec sleep 30"},
        {"hangs before replying", "exec sleep 30"},
    };
    for (const auto& [what, body] : scripts) {
        const bool whole_sent = std::strncmp(what, "whole", 5) == 0;
        const mesh_port::MeshPtr mesh = mesh_port::load_in_helper(model_.c_str(), script(body), 500);
        // A helper killed after its whole reply still gave every byte the loader checks.
        EXPECT_EQ(mesh != nullptr, whole_sent) << what;
    }
}

TEST_F(FakeHelper, AHelperThatCannotStartGivesNull) {
    EXPECT_EQ(mesh_port::load_in_helper(model_.c_str(), path("absent")), nullptr);
    const std::string not_executable = write("plain", "#!/bin/sh\n");
    EXPECT_EQ(mesh_port::load_in_helper(model_.c_str(), not_executable), nullptr);
    EXPECT_EQ(mesh_port::load_in_helper(model_.c_str(), dir_.string()), nullptr);
    EXPECT_EQ(mesh_port::load_in_helper(model_.c_str(), ""), nullptr);
}

TEST_F(ImporterProcess, ManyLoadsLeaveNoDescriptorOrProcessBehind) {
    const std::string valid = write("seed.ply", ply_binary()), bomb = write("bomb.off", "OFF\n1000000000 2 0\n0 0 0\n");
    const size_t before = open_descriptors();
    int meshes = 0, nulls = 0;
    for (int i = 0; i < 200; ++i) {
        const int code = load_code(i % 2 == 0 ? valid : bomb);
        meshes += code == 11;
        nulls += code == 10;
    }
    EXPECT_EQ(meshes, 100);
    EXPECT_EQ(nulls, 100);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(no_children());
}

// A host that reaps every child in its SIGCHLD handler, or ignores SIGCHLD, still gets its mesh.
TEST_F(ImporterProcess, TheHostsSigchldDispositionDoesNotBreakTheWait) {
    const std::string valid = write("seed.glb", glb());
    const auto loads_three = [&] {
        for (int i = 0; i < 3; ++i)
            if (load_code(valid) != 11) return 1;
        return 0;
    };
    EXPECT_EQ(mesh_test::child_status([&] {
        ::signal(SIGCHLD, SIG_IGN);
        return loads_three();
    }, 60), 0) << "SIGCHLD ignored";
    EXPECT_EQ(mesh_test::child_status([&] {
        struct sigaction reap {};
        reap.sa_handler = [](int) {
            const int saved = errno;
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            errno = saved;
        };
        ::sigaction(SIGCHLD, &reap, nullptr);  // no SA_RESTART: the wait sees EINTR
        return loads_three();
    }, 60), 0) << "a reaping handler";
}

}  // namespace importer_process

// Damaged mesh files: every load ends, in a child process under an alarm, with null, the empty OBJ
// record or a mesh whose indices are in range, and the memory reports of load and destroy balance.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <velun/mesh.h>
#include <zlib.h>

#include "native_mesh/mesh_seeds.h"
#include "native_mesh/mesh_test_files.h"
#include "support/recording_bridge.h"

namespace tb = testing_bridge;

namespace {

using namespace mesh_seeds;

// Which offsets of a seed are cut or flipped: every offset of a small file; the first and last 64
// bytes and a stride between them of a large one.
std::vector<size_t> offsets(size_t size, size_t stride) {
    std::vector<size_t> out;
    for (size_t i = 0; i < size; ++i)
        if (size <= 1024 || i < 64 || i + 64 >= size || i % stride == 0) out.push_back(i);
    return out;
}

struct Seed {
    std::string name;  // the extension picks the reader
    std::string bytes;
};

// Shared with the child, so the parent can name the case that failed or hung.
struct Progress {
    size_t index;
    char what[160];
};

class MeshDamage : public mesh_test::ScratchFiles {
protected:
    void SetUp() override {
        ScratchFiles::SetUp();
        if (HasFatalFailure()) return;
        void* p = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        progress_ = static_cast<Progress*>(p);
    }
    void TearDown() override {
        if (progress_ != nullptr) ::munmap(progress_, sizeof(Progress));
        ScratchFiles::TearDown();
    }

    // One load: false with the reason in progress_->what when the outcome breaks the contract.
    bool load_once(const std::string& path, bool obj) {
        const InteropBridge bridge = tb::make_bridge();
        tb::reset();
        InteropMesh* m = MeshPort_Load(path.c_str(), &bridge);
        const auto allocated = tb::recorder().of("allocated");
        auto fail = [&](const char* why) {
            std::snprintf(progress_->what, sizeof progress_->what, "%s", why);
            return false;
        };
        if (m == nullptr) return tb::recorder().calls.empty() ? true : fail("null, yet reported");
        const bool empty_record = m->vertices == nullptr && m->triangles == nullptr;
        if (empty_record && (!obj || m->vertex_count + m->triangle_count != 0)) return fail("arrays missing");
        if (!empty_record && (m->vertices == nullptr || m->triangles == nullptr)) return fail("one array missing");
        for (uint32_t t = 0; t < m->triangle_count; ++t)
            for (uint32_t v : m->triangles[t].v)
                if (v >= m->vertex_count) return fail("index outside the vertices");
        const double figure = double(m->vertex_count) * 16 + double(m->triangle_count) * 32 + 8;
        if (empty_record ? !allocated.empty() : allocated.size() != 1 || allocated[0].value != figure)
            return fail("allocation report is not the mesh figure");
        MeshPort_Destroy(m, &bridge);
        const auto released = tb::recorder().of("released");
        if (released.size() != allocated.size() || (!released.empty() && released[0].value != allocated[0].value))
            return fail("released does not match allocated");
        return true;
    }

    // Loads every damaged form of `seed` in one child; each load gets 10 s before the alarm ends
    // the child. Returns "" or what went wrong.
    std::string run_damaged(const Seed& seed, size_t stride) {
        const std::string& bytes = seed.bytes;
        std::vector<std::string> cases;
        std::vector<std::string> labels;
        for (size_t at : offsets(bytes.size(), stride)) {
            cases.push_back(bytes.substr(0, at));
            labels.push_back("cut at " + std::to_string(at));
        }
        size_t k = 0;
        for (size_t at : offsets(bytes.size(), stride)) {
            if (at % 3 != 0 && bytes.size() <= 1024) continue;
            std::string flipped = bytes;
            const uint8_t mask = masks[k++ % 5];
            flipped[at] = char(uint8_t(flipped[at]) ^ mask);
            cases.push_back(flipped);
            labels.push_back("byte " + std::to_string(at) + " xor " + std::to_string(mask));
        }
        return run_cases(seed.name, cases, labels);
    }

    // Loads each case as file `name`, all in one child, each under its own alarm.
    std::string run_cases(const std::string& name, const std::vector<std::string>& cases,
                          const std::vector<std::string>& labels) {
        const std::string file = path(name);
        const bool obj = name.size() > 4 && name.compare(name.size() - 4, 4, ".obj") == 0;
        progress_->index = SIZE_MAX;
        progress_->what[0] = '\0';
        const int status = mesh_test::child_status([&] {
            for (size_t i = 0; i < cases.size(); ++i) {
                progress_->index = i;
                write(name, cases[i]);
                ::alarm(10);
                if (!load_once(file, obj)) return 1;
            }
            return 0;
        }, 10);
        if (status == 0) return "";
        const std::string where = progress_->index < labels.size() ? labels[progress_->index] : "before any case";
        if (status > 128) return where + ": " + ended_by(status - 128);
        return where + ": " + progress_->what;
    }

    static constexpr uint8_t masks[] = {0xFF, 0x01, 0x80, 0x20, 0x0F};

    // One load in a child under the alarm: "null", "mesh", "empty", or what went wrong.
    std::string outcome(const Seed& seed) {
        const std::string file = write(seed.name, seed.bytes);
        const int status = mesh_test::child_status([&] {
            if (!load_once(file, seed.name.size() > 4 && seed.name.compare(seed.name.size() - 4, 4, ".obj") == 0))
                return 1;
            const InteropBridge bridge = tb::make_bridge();
            InteropMesh* m = MeshPort_Load(file.c_str(), &bridge);
            const int code = m == nullptr ? 10 : m->vertices == nullptr ? 12 : 11;
            MeshPort_Destroy(m, nullptr);
            return code;
        }, 10);
        if (status > 128) return ended_by(status - 128);
        switch (status) {
        case 10: return "null";
        case 11: return "mesh";
        case 12: return "empty";
        default: return progress_->what;
        }
    }

    static std::string ended_by(int signal) {
        return signal == SIGALRM ? "did not return" : "signal " + std::to_string(signal);
    }

    Progress* progress_ = nullptr;
};

std::vector<Seed> seeds() {
    return {{"seed.obj", obj_text()},    {"seed.OBJ", obj_text()},     {"ascii.ply", ply_ascii()},
            {"binary.ply", ply_binary()}, {"ascii.stl", stl_ascii()},  {"binary.stl", stl_binary()},
            {"seed.off", off_text()},    {"seed.gltf", gltf_text()},  {"seed.glb", glb()},
            {"seed.dae", collada()},     {"seed.3ds", three_ds()}};
}

TEST_F(MeshDamage, EverySeedLoadsWhole) {
    for (const Seed& s : seeds()) {
        const InteropBridge bridge = tb::make_bridge();
        InteropMesh* m = MeshPort_Load(write(s.name, s.bytes).c_str(), &bridge);
        ASSERT_NE(m, nullptr) << s.name;
        EXPECT_EQ(m->triangle_count, 2u) << s.name;
        EXPECT_GE(m->vertex_count, 4u) << s.name;
        MeshPort_Destroy(m, nullptr);
    }
}

TEST_F(MeshDamage, FilesTheImporterCannotSurviveAreRefused) {
    const std::string ply = ply_ascii();
    std::string binary = ply_binary();
    std::string glb_long = glb();
    glb_long[15] = char(0x7F);  // a JSON chunk of 2 GB
    std::string dae = collada();
    const std::vector<Seed> refused = {
        {"header_cut.ply", ply.substr(0, ply.find("end_header"))},
        {"no_format.ply", "ply\nelement vertex 0\nend_header\n"},
        {"body_short.ply", binary.substr(0, binary.size() - 1)},
        {"counts_beyond.ply", ply_header("binary_little_endian") + std::string(8, '\0')},
        {"empty_face.ply", ply_header("ascii") + "0 0 0\n1 0 0\n0 1 0\n1 1 0.5\n3 0 2 1\n0\n"},
        {"index_type.ply", ply_header("ascii") + "0 0 0\n1 0 0\n0 1 0\n1 1 0.5\n3 0 2 1\n3 1 2 3.5\n"},
        {"chunk.glb", glb_long},
        {"no_count.dae", std::string(dae).replace(dae.find(" count=\"12\""), 11, "")},
        {"wrong_count.dae", std::string(dae).replace(dae.find("count=\"12\""), 10, "count=\"99\"")},
        {"stray.dae", std::string(dae).replace(dae.find("<p>0 2 1"), 8, "<p>0 2!1")},
    };
    for (const Seed& s : refused) EXPECT_EQ(outcome(s), "null") << s.name;

    // Forms the checks must still let through.
    std::string crlf;
    for (char c : ply) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string big = ply_header("binary_big_endian");
    for (const auto& c : corners)
        for (float v : c) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            put(big, __builtin_bswap32(bits));
        }
    for (const auto& f : faces) {
        put(big, uint8_t(3));
        for (uint32_t v : f) put(big, __builtin_bswap32(v));
    }
    std::string commented = ply;
    commented.insert(commented.find("element"), "comment made by hand\nobj_info none\n");
    const std::vector<Seed> accepted = {
        {"crlf.ply", crlf}, {"big.ply", big}, {"commented.ply", commented},
        {"nan.ply", std::string(ply).replace(ply.find("1 1 0.5"), 7, "1 1 nan")},
    };
    for (const Seed& s : accepted) EXPECT_EQ(outcome(s), "mesh") << s.name;
}

TEST_F(MeshDamage, CutAndFlippedFilesEndWithNullOrAValidMesh) {
    for (const Seed& s : seeds()) EXPECT_EQ(run_damaged(s, 1), "") << s.name;
}

TEST_F(MeshDamage, CutAndFlippedFbxEndsWithNullOrAValidMesh) {
    // The text form: the importer does not read back this version's binary FBX. At 9 kB the seed
    // is sampled, not swept.
    Assimp::Importer importer;
    const std::string ply = ply_ascii();
    const aiScene* scene = importer.ReadFileFromMemory(ply.data(), ply.size(), 0, "ply");
    ASSERT_NE(scene, nullptr);
    Assimp::Exporter exporter;
    const aiExportDataBlob* blob = exporter.ExportToBlob(scene, "fbxa");
    if (blob == nullptr) GTEST_SKIP() << "the importer is built without FBX";
    const Seed seed{"seed.fbx", std::string(static_cast<const char*>(blob->data), blob->size)};
    const InteropBridge bridge = tb::make_bridge();
    InteropMesh* whole = MeshPort_Load(write(seed.name, seed.bytes).c_str(), &bridge);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->triangle_count, 2u);
    MeshPort_Destroy(whole, nullptr);
    // An object connected to itself: the importer followed it until the stack ran out.
    std::string cycle = seed.bytes;
    const size_t line = cycle.rfind("C: \"OO\", ");
    ASSERT_NE(line, std::string::npos);
    const size_t child = line + 9, comma = cycle.find(',', child), end = cycle.find('\n', comma);
    cycle.replace(child, comma - child, cycle.substr(comma + 2, end - comma - 2));  // the parent, twice
    EXPECT_EQ(outcome({"cycle.fbx", cycle}), "null");
    EXPECT_EQ(run_damaged(seed, 97), "");
}

TEST_F(MeshDamage, CutAndFlipped3mfEndsWithNullOrAValidMesh) {
    // Apart from the other seeds to keep each sweep short.
    const Seed seed{"seed.3mf", zip(three_mf_parts())};
    const InteropBridge bridge = tb::make_bridge();
    InteropMesh* whole = MeshPort_Load(write(seed.name, seed.bytes).c_str(), &bridge);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->triangle_count, 2u);
    EXPECT_EQ(whole->vertex_count, 4u);
    MeshPort_Destroy(whole, nullptr);
    EXPECT_EQ(run_damaged(seed, 1), "");
}

TEST_F(MeshDamage, ZipArchivesThatDoNotHoldTogetherAreRefused) {
    const std::vector<Part> parts = three_mf_parts();
    const std::string whole = zip(parts);
    // The model, last in the archive: the part the importer reads.
    const size_t local = whole.rfind("PK\x03\x04"), central = whole.rfind("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // Flips bits of one of the model's fields in both its local header and the directory.
    auto patched = [&](std::string bytes, size_t local_field, size_t central_field, uint8_t mask) {
        bytes[local + local_field] = char(uint8_t(bytes[local + local_field]) ^ mask);
        bytes[central + central_field] = char(uint8_t(bytes[central + central_field]) ^ mask);
        return bytes;
    };
    std::vector<Part> missing = parts, broken = parts, empty = parts, bomb = parts;
    missing[1].data = three_mf_rels("/3D/other.model");
    broken[1].data.replace(broken[1].data.rfind("</Relationships>"), 16, "</Relationshipz>");
    empty[2].data.clear();
    bomb.push_back({"pad.bin", std::string(16 << 20, '\0')});  // about 16 kB packed
    std::string other_method = zip(parts, false), local_name = whole, directory_offset = whole;
    other_method[other_method.rfind("PK\x03\x04") + 8] = other_method[other_method.rfind("PK\x01\x02") + 10] = 12;
    local_name[local + 30] = 'd';              // "3D/3DModel.model" in the directory only
    directory_offset[central + 42] ^= 0x04;  // the model's local header moved off its signature
    const std::vector<Seed> refused = {
        {"crc.3mf", patched(whole, 14, 16, 0x01)},
        {"stated_size.3mf", patched(whole, 22, 24, 0x01)},
        {"encrypted.3mf", patched(whole, 6, 8, 0x01)},
        {"other_method.3mf", other_method},
        {"local_name.3mf", local_name},
        {"directory_offset.3mf", directory_offset},
        {"trailing.3mf", whole + "tail"},
        {"bomb.3mf", zip(bomb)},
        {"start_part_missing.3mf", zip(missing)},
        {"rels_not_well_formed.3mf", zip(broken)},
        {"start_part_empty.3mf", zip(empty)},
        // Zipped COLLADA: the reader looped on this stray character inside a whole archive.
        {"stray.zae", zip({{"model.dae", std::string(collada()).replace(collada().find("<p>0 2 1"), 8, "<p>0 2!1")}})},
    };
    for (const Seed& s : refused) EXPECT_EQ(outcome(s), "null") << s.name;

    std::vector<Part> padded = parts;
    padded.push_back({"Metadata/notes.txt", std::string(200000, 'x')});  // packs far beyond 100:1, under the slack
    const std::vector<Seed> accepted = {{"stored.3mf", zip(parts, false)}, {"padded.3mf", zip(padded)},
                                        {"seed.zae", zip({{"model.dae", collada()}})}};
    for (const Seed& s : accepted) EXPECT_EQ(outcome(s), "mesh") << s.name;
}

TEST_F(MeshDamage, DamagedPartsInsideWholeArchivesEndWithNullOrAValidMesh) {
    // The container is intact and its checksums hold; the XML inside is cut or has a byte flipped.
    // Every offset of the 3MF parts; every third of the COLLADA document, slower to read.
    const std::vector<std::tuple<std::string, std::vector<Part>, size_t>> packages = {
        {"parts.3mf", three_mf_parts(), 1}, {"parts.zae", {{"model.dae", collada()}}, 3}};
    for (const auto& [name, parts, stride] : packages) {
        std::vector<std::string> cases, labels;
        size_t k = 0;
        for (size_t p = 0; p < parts.size(); ++p) {
            const std::string& data = parts[p].data;
            for (size_t at = 0; at < data.size(); at += stride) {
                std::vector<Part> cut = parts, flipped = parts;
                cut[p].data.resize(at);
                const uint8_t mask = masks[k++ % 5];
                flipped[p].data[at] = char(uint8_t(data[at]) ^ mask);
                cases.push_back(zip(cut));
                labels.push_back(parts[p].name + " cut at " + std::to_string(at));
                cases.push_back(zip(flipped));
                labels.push_back(parts[p].name + " byte " + std::to_string(at) + " xor " + std::to_string(mask));
            }
        }
        EXPECT_EQ(run_cases(name, cases, labels), "") << name;
    }
}

}  // namespace

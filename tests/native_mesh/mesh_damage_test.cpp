// Damaged mesh files: every load ends, in a child process under an alarm, with null, the empty OBJ
// record or a mesh whose indices are in range, and the memory reports of load and destroy balance.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The ASCII PLY seed as text FBX, written by the importer's own exporter; empty when the importer
// is built without FBX.
std::string fbx_text() {
    Assimp::Importer importer;
    const std::string ply = ply_ascii();
    const aiScene* scene = importer.ReadFileFromMemory(ply.data(), ply.size(), 0, "ply");
    Assimp::Exporter exporter;
    const aiExportDataBlob* blob = scene == nullptr ? nullptr : exporter.ExportToBlob(scene, "fbxa");
    return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob->data), blob->size);
}

// `fbx` with the child of its last connection replaced by the parent: an object connected to
// itself, which the importer followed until the stack ran out. Empty when there is no connection.
std::string fbx_cycle(std::string fbx) {
    const size_t line = fbx.rfind("C: \"OO\", ");
    if (line == std::string::npos) return std::string();
    const size_t child = line + 9, comma = fbx.find(',', child), end = fbx.find('\n', comma);
    return fbx.replace(child, comma - child, fbx.substr(comma + 2, end - comma - 2));
}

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
    const std::string crlf = with_crlf(ply);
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

TEST_F(MeshDamage, OffNumbersAreCheckedWhereTheReaderFindsThem) {
    // The reader keeps the low 32 bits of every count and index, so each of these would load as a
    // mesh that disagrees with the file, wherever the reader finds the number.
    const std::string vertex_lines = "0 0 0\n1 0 0\n0 1 0\n", wrapped = "3 0 1 4294967298\n";
    std::string long_line = "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0";
    long_line.resize(long_line.size() - 5 + 4096, ' ');  // the reader cuts lines after 4096 bytes
    long_line += wrapped;
    const std::vector<Seed> refused = {
        {"comment_first.off", "# made by hand\nOFF\n3 1 0\n" + vertex_lines + wrapped},
        {"comment_before_counts.off", "OFF\n# made by hand\n3 1 0\n" + vertex_lines + wrapped},
        {"no_keyword.off", "3 1 0\n" + vertex_lines + wrapped},
        {"byte_order_mark.off", "\xEF\xBB\xBFOFF\n3 1 0\n" + vertex_lines + wrapped},
        {"homogeneous.off", "4OFF\n3 1 0\n0 0 0 1\n1 0 0 1\n0 1 0 1\n" + wrapped},
        {"dimension.off", "nOFF 3\n3 1 0\n" + vertex_lines + wrapped},
        {"counts_glued.off", "OFF3 1 0\n" + vertex_lines + wrapped},
        {"counts_glued", "OFF3 1 0\n" + vertex_lines + wrapped},  // no extension: claimed by its first bytes
        {"long_line.off", long_line},
        {"corner_count.off", "OFF\n3 1 0\n" + vertex_lines + "4294967299 0 1 2\n"},
        {"vertex_count.off", "OFF\n4294967299 1 0\n" + vertex_lines + "3 0 1 2\n"},
        {"face_count.off", "OFF\n3 4294967297 0\n" + vertex_lines + "3 0 1 2\n"},
    };
    for (const Seed& s : refused) EXPECT_EQ(outcome(s), "null") << s.name;

    const std::vector<Seed> accepted = {
        {"commented.off", "# made by hand\nOFF # counts next\n\n3 1 0\n# corners\n" + vertex_lines + "3 0 1 2 # last\n"},
        {"no_keyword.off", "3 1 0\n" + vertex_lines + "3 0 1 2\n"},
        {"byte_order_mark.off", "\xEF\xBB\xBFOFF\n3 1 0\n" + vertex_lines + "3 0 1 2\n"},
        {"dimension.off", "nOFF 3\n3 1 0\n" + vertex_lines + "3 0 1 2\n"},
    };
    for (const Seed& s : accepted) EXPECT_EQ(outcome(s), "mesh") << s.name;
}

TEST_F(MeshDamage, IndicesTheReaderWouldWrapAreRefused) {
    // Each index is written beyond what its reader keeps and would come out as a valid vertex, a
    // mesh that disagrees with the file.
    // 3MF: the first triangle's last corner, 1, written otherwise.
    const std::string model = three_mf_model();
    auto model_with = [&](const std::string& v3) {
        return std::string(model).replace(model.find("v3=\"1\""), 6, "v3=" + v3);
    };
    auto three_mf = [&](const std::string& v3) {
        std::vector<Part> parts = three_mf_parts();
        parts[2].data = model_with(v3);
        return zip(parts);
    };
    // Two relationship parts: the reader takes its start part from the first. Two entries whose
    // names it reads alike: it takes the first.
    const std::string wrapped_model = model_with("\"4294967297\"");
    std::vector<Part> two_rels = three_mf_parts(), alike = three_mf_parts();
    two_rels.insert(two_rels.begin() + 1, {"_rels/.rels", three_mf_rels("/3D/first.model")});
    two_rels.push_back({"3D/first.model", wrapped_model});
    alike.insert(alike.begin() + 2, {"3D/x/../3DModel.model", wrapped_model});
    // PLY face lists of floating-point type: the reader converts each value through 64 bits.
    auto ply_list = [](const char* type, const std::string& last) {
        std::string ply = ply_ascii();
        ply.replace(ply.find("3 1 2 3"), 7, "3 1 2 " + last);
        return ply.replace(ply.find("uchar int"), 9, std::string("uchar ") + type);
    };
    std::string binary_float = ply_header("binary_little_endian");
    binary_float.replace(binary_float.find("uchar int"), 9, "uchar float");
    for (const auto& c : corners)
        for (float v : c) put(binary_float, v);
    for (const auto& f : {std::array<float, 3>{0, 2, 1}, {1, 2, 4294967296.0f}}) {
        put(binary_float, uint8_t(3));
        for (float v : f) put(binary_float, v);
    }
    const std::string obj = obj_text(), dae = collada();
    const std::vector<Seed> refused = {
        {"wrapped.3mf", three_mf("\"4294967297\"")},
        {"negative.3mf", three_mf("'-4294967295'")},
        {"spaced.3mf", three_mf("\" 4294967297\"")},
        {"escaped.3mf", three_mf("\"&#52;294967297\"")},
        {"beyond_count.3mf", three_mf("\"4\"")},  // within 32 bits: the importer's own check
        {"two_rels.3mf", zip(two_rels)},
        {"names_alike.3mf", zip(alike)},
        {"float_list.ply", ply_list("float", "4294967296")},
        {"double_list.ply", ply_list("double", "4294967299")},
        {"negative_list.ply", ply_list("double", "-4294967293")},
        {"nan_list.ply", ply_list("float", "nan")},
        {"binary_float_list.ply", binary_float},
        {"beyond_int.dae", std::string(dae).replace(dae.find("<p>0 2 1"), 8, "<p>0 2 2147483649")},
        {"carriage_return.obj", std::string(obj).replace(obj.find("\nf 1 3 2"), 8, "\rf 1 3 4294967298")},
        {"vertical_tab.obj", std::string(obj).replace(obj.find("f 2 3 4"), 7, "f 2 3 \v4294967300")},
    };
    for (const Seed& s : refused) EXPECT_EQ(outcome(s), "null") << s.name;

    const std::vector<Seed> accepted = {
        {"quoted.3mf", three_mf("'1'")},
        {"float_list.ply", ply_list("float", "3")},
        {"crlf.obj", with_crlf(obj)},
        {"vertical_tab.obj", std::string(obj).replace(obj.find("f 2 3 4"), 7, "f 2 3 \v4")},
    };
    for (const Seed& s : accepted) EXPECT_EQ(outcome(s), "mesh") << s.name;
}

TEST_F(MeshDamage, AnEmptyZipEndRecordHidesNoFormat) {
    // The reader of the file's own format reads it whatever ends it, so its checks apply: each of
    // these got through when only the (empty, whole) archive was checked.
    const std::string ply = ply_ascii(), dae = collada(), cycle = fbx_cycle(fbx_text());
    std::string glb_long = glb();
    glb_long[15] = char(0x7F);  // a JSON chunk of 2 GB
    std::vector<Seed> refused = {
        {"header_cut.ply", ply.substr(0, ply.find("end_header"))},
        {"header_cut", ply.substr(0, ply.find("end_header"))},
        {"chunk.glb", glb_long},
        {"stray.dae", std::string(dae).replace(dae.find("<p>0 2 1"), 8, "<p>0 2!1")},
        {"wrapped.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 4294967298\n"},
    };
    if (!cycle.empty()) refused.push_back({"cycle.fbx", cycle});
    for (const Seed& s : refused) EXPECT_EQ(outcome({s.name, with_empty_zip_end(s.bytes)}), "null") << s.name;

    // Whole files with the same ending still load; real archives keep the archive checks, also
    // when their name does not say what they are.
    const std::vector<std::string> whole = {"ascii.ply", "binary.ply", "seed.off", "seed.glb", "seed.dae"};
    for (const Seed& s : seeds()) {
        if (std::count(whole.begin(), whole.end(), s.name) == 0) continue;
        EXPECT_EQ(outcome({s.name, with_empty_zip_end(s.bytes)}), "mesh") << s.name;
    }
    const std::string package = zip({{"model.dae", dae}});
    std::string crc = package;
    crc[crc.rfind("PK\x03\x04") + 14] ^= 0x01;
    crc[crc.rfind("PK\x01\x02") + 16] ^= 0x01;
    EXPECT_EQ(outcome({"package", package}), "mesh");
    EXPECT_EQ(outcome({"crc", crc}), "null");

    // The name decides as well: a .dae file is read as COLLADA however late its root element comes.
    std::string late = dae;
    late.insert(late.find('\n') + 1, "<!--" + std::string(2000, 'x') + "-->\n");
    EXPECT_EQ(outcome({"late_root.dae", late}), "mesh");
    EXPECT_EQ(outcome({"late_root.dae", late.replace(late.find("<p>0 2 1"), 8, "<p>0 2!1")}), "null");
}

TEST_F(MeshDamage, CutAndFlippedFilesEndWithNullOrAValidMesh) {
    for (const Seed& s : seeds()) EXPECT_EQ(run_damaged(s, 1), "") << s.name;
}

TEST_F(MeshDamage, CutAndFlippedFbxEndsWithNullOrAValidMesh) {
    // The text form: the importer does not read back this version's binary FBX. At 9 kB the seed
    // is sampled, not swept.
    const Seed seed{"seed.fbx", fbx_text()};
    if (seed.bytes.empty()) GTEST_SKIP() << "the importer is built without FBX";
    const InteropBridge bridge = tb::make_bridge();
    InteropMesh* whole = MeshPort_Load(write(seed.name, seed.bytes).c_str(), &bridge);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->triangle_count, 2u);
    MeshPort_Destroy(whole, nullptr);
    const std::string cycle = fbx_cycle(seed.bytes);
    ASSERT_FALSE(cycle.empty());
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

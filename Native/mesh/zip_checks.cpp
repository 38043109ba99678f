#include "mesh/zip_checks.h"

#include "mesh/file_checks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mesh_port {

namespace {

using Bytes = std::string_view;

constexpr uint32_t local_signature = 0x04034b50, central_signature = 0x02014b50, end_signature = 0x06054b50;
constexpr size_t local_size = 30, central_size = 46, end_size = 22;

struct EndRecord {
    size_t at;
    uint32_t entries, directory_size, directory_offset, comment;
    bool split;  // disk numbers or per-disk counts the library refuses
};

// The last end signature within the window the zip library searches, as it finds it.
bool find_end(Bytes file, EndRecord& end) {
    if (file.size() < end_size) return false;
    const size_t lowest = file.size() > 0xFFFF + end_size ? file.size() - 0xFFFF - end_size : 0;
    for (size_t at = file.size() - end_size + 1; at-- > lowest;) {
        if (little_endian(file, at, 4) != end_signature) continue;
        const uint32_t disk = little_endian(file, at + 4, 2), directory_disk = little_endian(file, at + 6, 2);
        const uint32_t on_disk = little_endian(file, at + 8, 2);
        end = {at, little_endian(file, at + 10, 2), little_endian(file, at + 12, 4), little_endian(file, at + 16, 4), little_endian(file, at + 20, 2),
               disk != 0 || directory_disk != 0 || on_disk != little_endian(file, at + 10, 2)};
        return true;
    }
    return false;
}

struct Entry {
    uint32_t flags, method, crc, packed, size, local;
    Bytes name;
    size_t data = 0;  // where the packed bytes start, past the local header
};

// Unpacks one entry into `out` in blocks, checking its length and CRC-32.
bool unpacks(Bytes packed, const Entry& e, std::string& out) {
    out.clear();
    if (e.method == 0) {
        if (e.packed != e.size) return false;
        out.assign(packed);
        return crc32_z(0, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) == e.crc;
    }
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = uInt(packed.size());
    std::vector<unsigned char> block(1 << 16);
    uint64_t total = 0;
    uLong crc = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = block.data();
        z.avail_out = uInt(block.size());
        status = inflate(&z, Z_NO_FLUSH);
        const size_t produced = block.size() - z.avail_out;
        total += produced;
        if (total > e.size) break;  // more than stated: stop before it grows further
        crc = crc32_z(crc, block.data(), produced);
        out.append(reinterpret_cast<const char*>(block.data()), produced);
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream stops short of its end
    }
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole && total == e.size && crc == e.crc;
}

// An entry name as the archive reader looks it up: '\' as '/', leading '.' and '/' dropped, and
// "folder/../" taken out. (Where no folder stands before "/../" the reader fails on the name.)
std::string lookup_name(Bytes name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    out.erase(0, std::min(out.find_first_not_of("./"), out.size()));
    for (size_t at = out.find("/../"); at != std::string::npos; at = out.find("/../")) {
        const size_t folder = out.rfind('/', at - 1);
        if (folder == std::string::npos) out.erase(0, at + 4);
        else out.erase(folder, at + 3 - folder);
    }
    return out;
}

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A strict reading of the relationship part: the importer's XML parser gives it an empty start
// part on any syntax error, and the 3MF reader aborts on that, so only plain well-formed XML
// passes (declaration, comments, instructions, elements, quoted attributes, text, CDATA).
class RelsReader {
public:
    explicit RelsReader(Bytes text) : t_(text) {}

    // The target of the first relationship the 3MF reader takes for its start part, or false
    // when the text is not well formed or holds none.
    bool start_part(Bytes& target) {
        bool found = false, root_done = false;
        std::vector<Bytes> open;
        if (t_.substr(0, 5) == "<?xml") {
            pos_ = 5;
            std::vector<std::pair<Bytes, Bytes>> unused;
            if (!attributes(unused) || t_.substr(pos_, 2) != "?>") return false;
            pos_ += 2;
        }
        while (pos_ < t_.size()) {
            if (t_[pos_] != '<') {
                const size_t next = std::min(t_.find('<', pos_), t_.size());
                if (open.empty())
                    for (size_t i = pos_; i < next; ++i)
                        if (!xml_space(t_[i])) return false;  // text outside the root
                pos_ = next;
            } else if (skip("<!--", "-->") || (!open.empty() && skip("<![CDATA[", "]]>"))) {
            } else if (t_.substr(pos_, 2) == "<?") {
                pos_ += 2;
                Bytes target_name;
                if (!name(target_name) || target_name == "xml") return false;
                const size_t close = t_.find("?>", pos_);
                if (close == Bytes::npos) return false;
                pos_ = close + 2;
            } else if (t_.substr(pos_, 2) == "</") {
                pos_ += 2;
                Bytes closing;
                if (open.empty() || !name(closing) || closing != open.back()) return false;
                while (pos_ < t_.size() && xml_space(t_[pos_])) ++pos_;
                if (pos_ == t_.size() || t_[pos_++] != '>') return false;
                open.pop_back();
                root_done = open.empty();
            } else {
                ++pos_;
                Bytes element;
                std::vector<std::pair<Bytes, Bytes>> attrs;
                if (root_done || !name(element) || !attributes(attrs)) return false;
                const bool empty = t_.substr(pos_, 2) == "/>";
                if (!empty && t_.substr(pos_, 1) != ">") return false;
                pos_ += empty ? 2 : 1;
                if (!found && open.size() == 1 && open[0] == "Relationships" && element == "Relationship")
                    found = relationship(attrs, target);
                if (empty) root_done = open.empty();
                else open.push_back(element);
            }
        }
        return found && root_done && open.empty();
    }

private:
    bool skip(Bytes opening, Bytes closing) {
        if (t_.substr(pos_, opening.size()) != opening) return false;
        const size_t close = t_.find(closing, pos_ + opening.size());
        pos_ = close == Bytes::npos ? t_.size() + 1 : close + closing.size();
        return true;
    }

    bool name(Bytes& out) {
        const size_t start = pos_;
        if (pos_ >= t_.size() || !name_start(t_[pos_])) return false;
        while (pos_ < t_.size() && name_char(t_[pos_])) ++pos_;
        out = t_.substr(start, pos_ - start);
        return true;
    }

    // Whitespace-separated name="value" pairs up to the tag's end; values hold no '<'.
    bool attributes(std::vector<std::pair<Bytes, Bytes>>& out) {
        for (;;) {
            const size_t before = pos_;
            while (pos_ < t_.size() && xml_space(t_[pos_])) ++pos_;
            if (pos_ >= t_.size()) return false;
            if (t_[pos_] == '>' || t_[pos_] == '/' || t_[pos_] == '?') return true;
            Bytes key;
            if (pos_ == before || !name(key)) return false;
            while (pos_ < t_.size() && xml_space(t_[pos_])) ++pos_;
            if (pos_ >= t_.size() || t_[pos_++] != '=') return false;
            while (pos_ < t_.size() && xml_space(t_[pos_])) ++pos_;
            if (pos_ >= t_.size() || (t_[pos_] != '"' && t_[pos_] != '\'')) return false;
            const size_t close = t_.find(t_[pos_], pos_ + 1);
            if (close == Bytes::npos) return false;
            const Bytes value = t_.substr(pos_ + 1, close - pos_ - 1);
            if (value.find('<') != Bytes::npos) return false;
            out.push_back({key, value});
            pos_ = close + 1;
        }
    }

    // The reader skips a relationship without an id, type or target, and takes the first of the
    // 3D model type. A target with escapes is refused rather than unescaped.
    static bool relationship(const std::vector<std::pair<Bytes, Bytes>>& attrs, Bytes& target) {
        static constexpr Bytes model_type = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";
        auto get = [&](Bytes key) {
            for (const auto& [k, v] : attrs)
                if (k == key) return v;
            return Bytes();
        };
        if (get("Id").empty() || get("Type") != model_type || get("Target").empty()) return false;
        target = get("Target");
        return true;
    }

    Bytes t_;
    size_t pos_ = 0;
};

// The 3MF reader opens the target of the package's start relationship and aborts when no part
// of that name is inside, or when that part is empty (the archive reader opens no empty part).
bool start_part_inside(Bytes rels, const std::vector<Entry>& entries) {
    Bytes target;
    if (!RelsReader(rels).start_part(target) || target.find('&') != Bytes::npos) return false;
    const std::string wanted = lookup_name(target);
    for (const Entry& e : entries)
        if (lookup_name(e.name) == wanted) return e.size > 0;
    return false;
}

}  // namespace

bool opens_as_zip(Bytes file) {
    EndRecord end;
    if (!find_end(file, end) || end.split) return false;
    return uint64_t(end.directory_offset) + end.directory_size <= end.at;
}

bool zip_file(Bytes file) {
    EndRecord end;
    if (!find_end(file, end) || end.split) return false;
    // Nothing after the comment, nothing between the directory and the end record; all-ones
    // fields stand for zip64 records.
    if (end.at + end_size + end.comment != file.size()) return false;
    if (uint64_t(end.directory_offset) + end.directory_size != end.at) return false;
    if (end.entries == 0xFFFF || end.directory_offset == 0xFFFFFFFFu) return false;

    std::vector<Entry> entries;
    size_t pos = end.directory_offset;
    for (uint32_t i = 0; i < end.entries; ++i) {
        if (end.at - pos < central_size || little_endian(file, pos, 4) != central_signature) return false;
        Entry e{little_endian(file, pos + 8, 2),  little_endian(file, pos + 10, 2), little_endian(file, pos + 16, 4),
                little_endian(file, pos + 20, 4), little_endian(file, pos + 24, 4), little_endian(file, pos + 42, 4), {}};
        const size_t name = little_endian(file, pos + 28, 2), extra = little_endian(file, pos + 30, 2), comment = little_endian(file, pos + 32, 2);
        if (end.at - pos - central_size < name + extra + comment) return false;
        e.name = file.substr(pos + central_size, name);
        pos += central_size + name + extra + comment;
        entries.push_back(e);
    }
    if (pos != end.at) return false;

    const uint64_t limit = uint64_t(file.size()) * 100 + (1u << 20);
    uint64_t stated = 0;
    for (Entry& e : entries) {
        if ((e.flags & 1) != 0 || (e.method != 0 && e.method != 8)) return false;  // encrypted, or no inflater
        if (e.packed == 0xFFFFFFFFu || e.size == 0xFFFFFFFFu || e.local == 0xFFFFFFFFu) return false;
        stated += e.size;
        // The local header repeats the directory's fields (sizes and CRC may be deferred to a
        // descriptor after the data, then zero here).
        const size_t at = e.local;
        if (at >= end.directory_offset || end.directory_offset - at < local_size) return false;
        if (little_endian(file, at, 4) != local_signature || little_endian(file, at + 8, 2) != e.method) return false;
        const uint32_t crc = little_endian(file, at + 14, 4), packed = little_endian(file, at + 18, 4), size = little_endian(file, at + 22, 4);
        const bool deferred = (e.flags & 8) != 0;
        if (!(crc == e.crc && packed == e.packed && size == e.size) && !(deferred && crc == 0 && packed == 0 && size == 0))
            return false;
        const size_t name = little_endian(file, at + 26, 2), extra = little_endian(file, at + 28, 2);
        if (end.directory_offset - at - local_size < name + extra) return false;
        if (file.substr(at + local_size, name) != e.name) return false;
        e.data = at + local_size + name + extra;
        if (end.directory_offset - e.data < e.packed) return false;
    }
    if (stated > limit) return false;

    // No two entries share bytes.
    std::vector<const Entry*> order;
    for (const Entry& e : entries) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->local < b->local; });
    for (size_t i = 1; i < order.size(); ++i)
        if (order[i - 1]->data + order[i - 1]->packed > order[i]->local) return false;

    // The 3MF start parts first: the reader takes the one named by the first relationship part,
    // the check below the last, so every relationship part must name one plainly and the model
    // checks cover them all.
    std::string rels, unpacked;
    bool has_rels = false;
    std::vector<std::string> models;
    for (const Entry& e : entries) {
        if (lookup_name(e.name) != "_rels/.rels") continue;
        if (!unpacks(file.substr(e.data, e.packed), e, rels)) return false;
        has_rels = true;
        Bytes target;
        if (!RelsReader(rels).start_part(target) || target.find('&') != Bytes::npos) return false;
        models.push_back(lookup_name(target));
    }
    if (has_rels && !start_part_inside(rels, entries)) return false;
    // Zipped COLLADA reaches the same reader as a .dae file, so its document gets the same checks.
    for (const Entry& e : entries) {
        if (!unpacks(file.substr(e.data, e.packed), e, unpacked)) return false;
        if (Bytes(unpacked).substr(0, 1024).find("<COLLADA") != Bytes::npos && !collada_passes(unpacked)) return false;
        if (std::find(models.begin(), models.end(), lookup_name(e.name)) != models.end() &&
            !three_mf_model_passes(unpacked))
            return false;
    }
    return true;
}

}  // namespace mesh_port

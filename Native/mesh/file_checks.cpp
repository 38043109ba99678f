#include "mesh/file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/confined_io.h"
#include "mesh/zip_checks.h"

namespace mesh_port {

namespace {

using Bytes = std::string_view;

// The whole file, read before the reader runs and freed before it reads its own copy. Read rather
// than mapped: a file cut short by another process while mapped would end the process with SIGBUS.
class FileBytes {
public:
    explicit FileBytes(const char* path) {
        const int fd = open_regular_file(path);
        if (fd < 0) return;
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            bytes_.resize(size_t(st.st_size));
            size_t done = 0;
            while (done < bytes_.size()) {
                const ssize_t n = ::read(fd, bytes_.data() + done, bytes_.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += size_t(n);
            }
            bytes_.resize(done);
        }
        ::close(fd);
    }
    Bytes bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The readers' own set: other control bytes are no separator to them.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits text into whitespace-separated words.
class Words {
public:
    explicit Words(Bytes text) : text_(text) {}
    bool next(Bytes& word) {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
        if (pos_ == text_.size()) return false;
        const size_t start = pos_;
        while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
        word = text_.substr(start, pos_ - start);
        return true;
    }

private:
    Bytes text_;
    size_t pos_ = 0;
};

// A decimal integer, optionally signed, whose magnitude is at most `limit` (the digits are
// accumulated against the limit, so no length of digits overflows).
bool integer(Bytes word, uint64_t limit, bool& negative, uint64_t& value) {
    size_t i = 0;
    negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
    if (i == word.size()) return false;
    value = 0;
    for (; i < word.size(); ++i) {
        if (!is_digit(word[i])) return false;
        const uint64_t d = uint64_t(word[i] - '0');
        if (value > (limit - d) / 10) return false;
        value = value * 10 + d;
    }
    return true;
}

bool unsigned_integer(Bytes word, uint64_t limit) {
    bool negative = false;
    uint64_t value = 0;
    return integer(word, limit, negative, value) && !negative;
}

bool equal_ignoring_case(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// [sign] digits [. digits] [e [sign] digits], with at least one digit before the exponent; or
// [sign] nan, inf, infinity, which the readers parse too.
bool decimal_number(Bytes word) {
    size_t i = 0, digits = 0;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    const Bytes rest = word.substr(i);
    if (equal_ignoring_case(rest, "nan") || equal_ignoring_case(rest, "inf") || equal_ignoring_case(rest, "infinity"))
        return true;
    for (; i < word.size() && is_digit(word[i]); ++i) ++digits;
    if (i < word.size() && word[i] == '.')
        for (++i; i < word.size() && is_digit(word[i]); ++i) ++digits;
    if (digits == 0) return false;
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        ++i;
        if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
        const size_t start = i;
        for (; i < word.size() && is_digit(word[i]); ++i) {
        }
        if (i == start) return false;
    }
    return i == word.size();
}

bool starts_with(Bytes text, Bytes prefix) { return text.substr(0, prefix.size()) == prefix; }

// ---- PLY: the header must be complete and the body must hold every record it announces.

struct PlyType {
    const char* name;
    uint8_t size;
    bool is_float;
    bool is_signed;
};

constexpr PlyType ply_types[] = {
    {"char", 1, false, true},    {"int8", 1, false, true},     {"uchar", 1, false, false},  {"uint8", 1, false, false},
    {"short", 2, false, true},   {"int16", 2, false, true},    {"ushort", 2, false, false}, {"uint16", 2, false, false},
    {"int", 4, false, true},     {"int32", 4, false, true},    {"uint", 4, false, false},   {"uint32", 4, false, false},
    {"float", 4, true, true},    {"float32", 4, true, true},   {"double", 8, true, true},   {"float64", 8, true, true},
};

const PlyType* ply_type(Bytes name) {
    for (const PlyType& t : ply_types)
        if (name == t.name) return &t;
    return nullptr;
}

struct PlyProperty {
    const PlyType* type;
    const PlyType* count_type;  // null for a scalar
    bool corners;               // a face's vertex list: the importer aborts on an empty one
};

struct PlyElement {
    uint64_t count;
    std::vector<PlyProperty> properties;
};

enum class PlyFormat { none, ascii, little, big };

// An ASCII value of its declared type: an index must not lose bits on the way in.
bool ply_word(Bytes word, const PlyType& type) {
    if (type.is_float) return decimal_number(word);
    const unsigned bits = 8u * type.size;
    bool negative = false;
    uint64_t value = 0;
    if (!integer(word, type.is_signed ? uint64_t(1) << (bits - 1) : (uint64_t(1) << bits) - 1, negative, value))
        return false;
    if (negative && !type.is_signed) return value == 0;
    return negative || !type.is_signed || value < uint64_t(1) << (bits - 1);
}

// A face corner of floating-point type: the reader converts it through 64 bits and keeps the low
// 32, so it must lie in 0 … 2^32, with room for the reader's own rounding of the decimal text.
bool float_corner_fits(double value) { return value >= 0 && value < 4294966784.0; }  // 2^32 − 512

bool float_corner_fits(Bytes word) {
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size() && float_corner_fits(value);
}

// The unsigned number of `n` bytes (up to 8) at `at`, which the caller has checked lies within `b`.
uint64_t ply_binary_number(Bytes b, size_t at, size_t n, bool big_endian) {
    uint64_t value = 0;
    for (size_t k = 0; k < n; ++k) value = value << 8 | uint8_t(b[at + (big_endian ? k : n - 1 - k)]);
    return value;
}

bool ply_ascii_body(Bytes body, const std::vector<PlyElement>& elements) {
    Words words(body);
    Bytes word;
    for (const PlyElement& e : elements) {
        // Every record takes at least one word, so the loops end with the file.
        for (uint64_t r = 0; r < e.count; ++r) {
            for (const PlyProperty& p : e.properties) {
                uint64_t items = 1;
                if (p.count_type != nullptr) {
                    if (!words.next(word) || !ply_word(word, *p.count_type) || word[0] == '-') return false;
                    bool negative = false;
                    integer(word, UINT64_MAX, negative, items);
                    if (p.corners && items == 0) return false;
                }
                const bool float_corners = p.corners && p.type->is_float;
                for (uint64_t i = 0; i < items; ++i)
                    if (!words.next(word) || !ply_word(word, *p.type) || (float_corners && !float_corner_fits(word)))
                        return false;
            }
        }
    }
    return true;
}

bool ply_binary_body(Bytes body, const std::vector<PlyElement>& elements, bool big_endian) {
    size_t pos = 0;
    for (const PlyElement& e : elements) {
        for (uint64_t r = 0; r < e.count; ++r) {
            for (const PlyProperty& p : e.properties) {
                uint64_t items = 1;
                if (p.count_type != nullptr) {
                    const size_t n = p.count_type->size;
                    if (body.size() - pos < n) return false;
                    const uint64_t count = ply_binary_number(body, pos, n, big_endian);
                    if (p.count_type->is_signed && count >> (8 * n - 1) != 0) return false;
                    if (p.corners && count == 0) return false;
                    pos += n;
                    items = count;
                }
                if (items > (body.size() - pos) / p.type->size) return false;
                if (p.corners && p.type->is_float) {
                    for (uint64_t i = 0; i < items; ++i) {
                        const uint64_t bits = ply_binary_number(body, pos + size_t(i) * p.type->size, p.type->size, big_endian);
                        double value;
                        if (p.type->size == 4) {
                            float single;
                            const uint32_t low = uint32_t(bits);
                            std::memcpy(&single, &low, 4);
                            value = single;
                        } else {
                            std::memcpy(&value, &bits, 8);
                        }
                        if (!float_corner_fits(value)) return false;
                    }
                }
                pos += size_t(items) * p.type->size;
            }
        }
    }
    return true;
}

bool ply_file(Bytes file) {
    std::vector<PlyElement> elements;
    PlyFormat format = PlyFormat::none;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        const size_t end = file.find('\n', pos);
        if (end == Bytes::npos) return false;  // the header never ends
        Words words(file.substr(pos, end - pos));
        pos = end + 1;
        Bytes keyword;
        if (first) {
            first = false;
            continue;  // the magic word, already seen
        }
        if (!words.next(keyword)) continue;
        if (keyword == "end_header") break;
        if (keyword == "comment" || keyword == "obj_info") continue;
        Bytes a, b, c, d;
        if (keyword == "format") {
            if (format != PlyFormat::none || !words.next(a) || !words.next(b)) return false;
            if (a == "ascii") format = PlyFormat::ascii;
            else if (a == "binary_little_endian") format = PlyFormat::little;
            else if (a == "binary_big_endian") format = PlyFormat::big;
            else return false;
        } else if (keyword == "element") {
            uint64_t count = 0;
            bool negative = false;
            if (!words.next(a) || !words.next(b) || !integer(b, UINT64_MAX, negative, count) || negative) return false;
            elements.push_back({count, {}});
        } else if (keyword == "property") {
            if (elements.empty() || !words.next(a) || !words.next(b)) return false;
            if (a == "list") {
                const PlyType* count_type = ply_type(b);
                const PlyType* item_type = words.next(c) && words.next(d) ? ply_type(c) : nullptr;
                if (count_type == nullptr || count_type->is_float || item_type == nullptr) return false;
                const bool corners = (d == "vertex_indices" || d == "vertex_index");
                elements.back().properties.push_back({item_type, count_type, corners});
            } else {
                const PlyType* type = ply_type(a);
                if (type == nullptr) return false;
                elements.back().properties.push_back({type, nullptr, false});
            }
        } else {
            return false;
        }
    }
    if (format == PlyFormat::none) return false;
    for (const PlyElement& e : elements)
        if (e.count > 0 && e.properties.empty()) return false;  // records of nothing, counted without end
    const Bytes body = file.substr(pos);
    if (format == PlyFormat::ascii) return ply_ascii_body(body, elements);
    return ply_binary_body(body, elements, format == PlyFormat::big);
}

// ---- GLB: the container's lengths must lie within the file.

uint32_t le32(Bytes b, size_t at) { return little_endian(b, at, 4); }

bool glb_file(Bytes file) {
    if (file.size() < 12) return false;
    const uint32_t version = le32(file, 4), length = le32(file, 8);
    if (length < 12 || length > file.size()) return false;
    if (version == 1) {
        if (length < 20) return false;
        return le32(file, 12) <= length - 20;
    }
    if (version != 2) return false;
    size_t pos = 12;
    bool first = true;
    while (pos < length) {
        if (length - pos < 8) return false;
        const uint32_t chunk = le32(file, pos), type = le32(file, pos + 4);
        if (first && type != 0x4E4F534Au) return false;  // "JSON" comes first
        if (chunk > length - pos - 8) return false;
        pos += 8 + size_t(chunk);
        first = false;
    }
    return !first;
}

// ---- COLLADA: number lists hold numbers only, as many as they declare; indices fit 32 bits.

// The value of attribute `name` inside a tag's text, or an empty view with `found` false.
Bytes attribute(Bytes tag, Bytes name, bool& found) {
    for (size_t at = tag.find(name); at != Bytes::npos; at = tag.find(name, at + 1)) {
        if (at == 0 || !is_space(tag[at - 1])) continue;
        size_t i = at + name.size();
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) break;
        const size_t close = tag.find(tag[i], i + 1);
        if (close == Bytes::npos) break;
        found = true;
        return tag.substr(i + 1, close - i - 1);
    }
    found = false;
    return {};
}

bool collada_file(Bytes file) {
    // Corners are read into a signed int and negatives become 0, so they must fit 31 bits.
    enum class List { floats, integers, indices, corners };
    struct Checked {
        const char* name;
        List list;
    };
    static constexpr Checked checked[] = {{"float_array", List::floats},
                                          {"int_array", List::integers},
                                          {"p", List::corners},
                                          {"vcount", List::indices},
                                          {"v", List::indices},
                                          {"h", List::indices}};
    for (size_t open = file.find('<'); open != Bytes::npos; open = file.find('<', open + 1)) {
        size_t i = open + 1;
        while (i < file.size() && !is_space(file[i]) && file[i] != '>' && file[i] != '/') ++i;
        const Bytes name = file.substr(open + 1, i - open - 1);
        const Checked* kind = nullptr;
        for (const Checked& c : checked)
            if (name == c.name) kind = &c;
        if (kind == nullptr) continue;
        const size_t close = file.find('>', i);
        if (close == Bytes::npos) return false;
        const Bytes tag = file.substr(i, close - i);
        const bool empty_element = !tag.empty() && tag.back() == '/';
        const size_t next = empty_element ? close + 1 : file.find('<', close + 1);
        if (next == Bytes::npos) return false;
        Words words(empty_element ? Bytes() : file.substr(close + 1, next - close - 1));
        uint64_t numbers = 0;
        for (Bytes word; words.next(word); ++numbers) {
            bool negative = false;
            uint64_t value = 0;
            const bool ok = kind->list == List::floats     ? decimal_number(word)
                            : kind->list == List::integers ? integer(word, INT32_MAX, negative, value)
                            : kind->list == List::corners  ? unsigned_integer(word, INT32_MAX)
                                                           : unsigned_integer(word, UINT32_MAX);
            if (!ok) return false;
        }
        // The reader sizes an array by its count, which must be there and right.
        bool declared = false;
        const Bytes count = attribute(tag, "count", declared);
        if (kind->list == List::floats || kind->list == List::integers) {
            bool negative = false;
            uint64_t value = 0;
            if (!integer(count, UINT64_MAX, negative, value) || negative || value != numbers) return false;
        }
        open = next - 1;
    }
    return true;
}

// ---- OFF: every number the reader takes fits 32 bits (it keeps their low bits, so a count or an
// index beyond them can come out as another valid one). The numbers are found where the reader
// finds them.

// A run of decimal digits from `at`, as the reader's unsigned parse takes it (an empty run reads
// 0). False when it does not fit 32 bits.
bool digits_fit(Bytes text, size_t& at, uint64_t& value) {
    value = 0;
    for (; at < text.size() && is_digit(text[at]); ++at)
        if (value <= UINT32_MAX) value = value * 10 + uint64_t(text[at] - '0');
    return value <= UINT32_MAX;
}

// The file as the reader walks it.
class OffText {
public:
    // The reader drops a UTF-8 byte order mark, and its text ends at the first NUL.
    explicit OffText(Bytes file) : t_(starts_with(file, "\xEF\xBB\xBF") ? file.substr(3) : file) {
        t_ = t_.substr(0, t_.find('\0'));
    }

    // Blanks, line ends and whole comment lines between the words of the header.
    void next_token() {
        skip(" \t\r\n");
        while (p_ < t_.size() && (t_[p_] == '#' || t_[p_] == '\n' || t_[p_] == '\r')) {
            while (p_ < t_.size() && t_[p_] != '\r' && t_[p_] != '\n') ++p_;
            skip("\r\n");
            skip(" \t\r\n");
        }
    }

    // Takes `word` when it comes next with `room` bytes or more before the reader's end (one past
    // the NUL it appends).
    bool take(Bytes word, size_t room) {
        if (p_ + room >= t_.size() + 1 || t_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }
    bool digit_next() const { return p_ < t_.size() && is_digit(t_[p_]); }
    bool number(uint64_t& value) { return digits_fit(t_, p_, value); }

    // The reader's lines: at most 4096 bytes up to a line end ('\r', '\n' or '\f'), then every
    // line end after it. False at the end of the text.
    bool next_line(Bytes& line) {
        if (p_ >= t_.size()) return false;
        const size_t start = p_;
        while (p_ < t_.size() && p_ - start < 4096 && !line_end(t_[p_])) ++p_;
        line = t_.substr(start, p_ - start);
        while (p_ < t_.size() && line_end(t_[p_])) ++p_;
        return true;
    }

private:
    static bool line_end(char c) { return c == '\r' || c == '\n' || c == '\f'; }
    void skip(Bytes set) {
        while (p_ < t_.size() && set.find(t_[p_]) != Bytes::npos) ++p_;
    }

    Bytes t_;
    size_t p_ = 0;
};

// Where the reader gives up on a file, the check lets it through.
bool off_file(Bytes file) {
    OffText text(file);
    // Optional ST, C, N, 4 and n, then OFF or straight away the counts; the dimension when n was
    // given, then the vertex, face and edge counts.
    text.next_token();
    text.take("ST", 2);
    text.take("C", 1);
    text.take("N", 1);
    text.take("4", 1);
    const bool dimension = text.take("n", 1);
    if (text.take("OFF", 3)) {
        text.next_token();
    } else {
        text.next_token();
        if (!text.digit_next()) return true;
    }
    uint64_t dimensions = 3, vertices = 0, faces = 0, edges = 0;
    if (dimension) {
        if (!text.number(dimensions)) return false;
        text.next_token();
    }
    if (dimensions > 3) return true;
    text.next_token();
    if (!text.number(vertices)) return false;
    text.next_token();
    if (!text.number(faces)) return false;
    text.next_token();
    text.number(edges);  // not used
    text.next_token();
    if (vertices == 0 || faces == 0) return true;
    Bytes line;
    for (uint64_t v = 0; v < vertices; ++v)
        if (!text.next_line(line)) return true;
    // A face line without corners, or with more than nine, is passed over and not counted.
    for (uint64_t f = 0; f < faces;) {
        if (!text.next_line(line)) return true;
        size_t at = 0;
        uint64_t corners = 0, index = 0;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (!digits_fit(line, at, corners)) return false;
        if (corners == 0 || corners > 9) continue;
        for (uint64_t k = 0; k < corners; ++k) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            if (!digits_fit(line, at, index)) return false;
        }
        ++f;
    }
    return true;
}

// ---- FBX (text form): the importer follows connections recursively, so one that leads back to
// an object already on the way (an object connected to itself, say) never ends.

bool fbx_text_file(Bytes file) {
    std::unordered_map<int64_t, std::vector<int64_t>> parents;
    for (size_t pos = 0; pos < file.size();) {
        size_t end = file.find('\n', pos);
        if (end == Bytes::npos) end = file.size();
        Bytes line = file.substr(pos, end - pos);
        pos = end + 1;
        Words words(line);
        Bytes word;
        if (!words.next(word) || word != "C:") continue;
        // C: "OO", child, parent
        const size_t first = line.find(',');
        const size_t second = first == Bytes::npos ? first : line.find(',', first + 1);
        if (second == Bytes::npos) continue;
        const size_t third = line.find(',', second + 1);
        int64_t ids[2];
        bool ok = true;
        const Bytes fields[2] = {line.substr(first + 1, second - first - 1),
                                 line.substr(second + 1, third == Bytes::npos ? Bytes::npos : third - second - 1)};
        for (int k = 0; k < 2; ++k) {
            Words w(fields[k]);
            Bytes id;
            bool negative = false;
            uint64_t value = 0;
            ok = ok && w.next(id) && integer(id, INT64_MAX, negative, value);
            ids[k] = negative ? -int64_t(value) : int64_t(value);
        }
        if (ok) parents[ids[0]].push_back(ids[1]);
    }
    // Depth-first walk without recursion: 1 on the current path, 2 finished.
    std::unordered_map<int64_t, int> state;
    for (const auto& start : parents) {
        if (state[start.first] != 0) continue;
        std::vector<std::pair<int64_t, size_t>> path{{start.first, 0}};
        state[start.first] = 1;
        while (!path.empty()) {
            auto& [node, next] = path.back();
            const auto found = parents.find(node);
            if (found == parents.end() || next == found->second.size()) {
                state[node] = 2;
                path.pop_back();
                continue;
            }
            const int64_t parent = found->second[next++];
            int& s = state[parent];
            if (s == 1) return false;
            if (s == 0) {
                s = 1;
                path.push_back({parent, 0});
            }
        }
    }
    return true;
}

// The OFF reader claims a file by its first three bytes, without case; the variants' keywords are
// taken as well.
bool off_keyword(Bytes file) {
    if (equal_ignoring_case(file.substr(0, 3), "off")) return true;
    Words words(file.substr(0, 64));
    Bytes word;
    if (!words.next(word)) return false;
    for (const char* k : {"OFF", "COFF", "NOFF", "CNOFF", "STOFF", "STCOFF"})
        if (word == k) return true;
    return false;
}

// ---- 3MF model: triangle corners go through a C int (atoi) into 32 bits.

// White space, a sign and digits, as atoi reads them: a value beyond 32 bits or below zero can come
// out as a valid vertex. Character references are refused rather than decoded.
bool three_mf_corner_fits(Bytes value) {
    if (value.find('&') != Bytes::npos) return false;
    size_t at = 0;
    while (at < value.size() && (is_space(value[at]) || value[at] == '\v' || value[at] == '\f')) ++at;
    const bool negative = at < value.size() && value[at] == '-';
    if (at < value.size() && (value[at] == '+' || value[at] == '-')) ++at;
    uint64_t number = 0;
    return digits_fit(value, at, number) && (!negative || number == 0);
}

// Every v1, v2 and v3 of every <triangle> tag. A tag the scan cannot follow is either no markup (in
// a comment) or one the XML parser refuses, and then the reader takes no triangle from it.
bool three_mf_model(Bytes model) {
    for (size_t open = model.find("<triangle"); open != Bytes::npos; open = model.find("<triangle", open + 1)) {
        size_t at = open + 9;
        if (at < model.size() && !is_space(model[at]) && model[at] != '/' && model[at] != '>') continue;
        auto blanks = [&] {
            while (at < model.size() && is_space(model[at])) ++at;
        };
        for (;;) {
            blanks();
            if (at >= model.size() || model[at] == '>' || model[at] == '/') break;
            const size_t name = at;
            while (at < model.size() && !is_space(model[at]) && model[at] != '=' && model[at] != '>' && model[at] != '/')
                ++at;
            const Bytes key = model.substr(name, at - name);
            blanks();
            if (at >= model.size() || model[at] != '=') break;
            ++at;
            blanks();
            if (at >= model.size() || (model[at] != '"' && model[at] != '\'')) break;
            const size_t close = model.find(model[at], at + 1);
            if (close == Bytes::npos) break;
            if ((key == "v1" || key == "v2" || key == "v3") && !three_mf_corner_fits(model.substr(at + 1, close - at - 1)))
                return false;
            at = close + 1;
        }
    }
    return true;
}

// The face indices of one OBJ line: v, v/t, v//n, v/t/n, each number as the reader's atoi takes
// it: white space (inside a word only \v and \f), a sign, then digits.
bool obj_line_fits(Bytes line) {
    Words words(line);
    Bytes word;
    if (!words.next(word) || word != "f") return true;
    while (words.next(word)) {
        for (size_t at = 0; at < word.size(); ++at) {
            while (at < word.size() && (word[at] == '\v' || word[at] == '\f')) ++at;
            if (at < word.size() && (word[at] == '+' || word[at] == '-')) ++at;
            size_t digits = at;
            while (digits < word.size() && is_digit(word[digits])) ++digits;
            if (digits > at && !unsigned_integer(word.substr(at, digits - at), INT32_MAX)) return false;
            at = word.find('/', digits);
            if (at == Bytes::npos) break;
        }
    }
    return true;
}

// Whether `path` ends in "." and `extension`, without case, as the importer compares them.
bool named(const char* path, Bytes extension) {
    const Bytes p(path);
    return p.size() > extension.size() && p[p.size() - extension.size() - 1] == '.' &&
           equal_ignoring_case(p.substr(p.size() - extension.size()), extension);
}

bool is_ply(Bytes file) { return equal_ignoring_case(file.substr(0, 3), "ply"); }

}  // namespace

bool passes_import_checks(const char* path) {
    const FileBytes contents(path);
    const Bytes file = contents.bytes();
    if (file.empty()) return true;
    // An extension that one reader claims sends the file to that reader, whatever its content or
    // its end.
    if (named(path, "ply")) return !is_ply(file) || ply_file(file);
    if (named(path, "off")) return off_file(file);
    if (named(path, "dae")) return collada_file(file);  // read as XML, never as an archive
    if (named(path, "zae")) return opens_as_zip(file) ? zip_file(file) : collada_file(file);
    if (named(path, "3mf")) return !opens_as_zip(file) || zip_file(file);
    if (named(path, "fbx")) return starts_with(file, "Kaydara FBX Binary") || fbx_text_file(file);
    // Other names go to whichever reader claims the content first. An archive is asked of the
    // zip-based readers, and a file that shows a format's marker gets that format's checks as well:
    // an archive end record after a PLY header does not make it any less a PLY file.
    const bool archive = opens_as_zip(file);
    if (archive && !zip_file(file)) return false;
    if (is_ply(file) && !ply_file(file)) return false;
    if (starts_with(file, "glTF") && !glb_file(file)) return false;
    if (!archive && file.substr(0, 1024).find("<COLLADA") != Bytes::npos && !collada_file(file)) return false;
    if (off_keyword(file) && !off_file(file)) return false;
    if ((starts_with(file, "; FBX") || file.substr(0, 4096).find("FBXHeaderExtension:") != Bytes::npos) &&
        !fbx_text_file(file))
        return false;
    return true;
}

bool collada_passes(Bytes document) { return collada_file(document); }

bool three_mf_model_passes(Bytes model) { return three_mf_model(model); }

bool obj_indices_fit(const char* path) {
    // Streamed in blocks: OBJ files run large and the reader streams them too.
    const int fd = open_regular_file(path);
    if (fd < 0) return true;
    std::string pending;
    std::vector<char> block(1 << 16);
    bool fits = true;
    while (fits) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(block.data(), size_t(n));
        size_t done = 0;
        // The reader ends a line at '\r' too.
        for (size_t end; fits && (end = pending.find_first_of("\r\n", done)) != std::string::npos; done = end + 1)
            fits = obj_line_fits(Bytes(pending).substr(done, end - done));
        pending.erase(0, done);
    }
    ::close(fd);
    return fits && obj_line_fits(pending);
}

}  // namespace mesh_port

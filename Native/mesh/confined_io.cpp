/*
 * Gives the model importer file access limited to the model the host named and to regular files
 * under that model's folder, both compared after realpath has resolved links and dot segments.
 * ConfinedIOSystem resolves the model and its folder once, when it is built. Each Exists or Open
 * call resolves the requested name and checks it against them. Open returns a read-only FileStream
 * over a descriptor that open_regular_file has confirmed is a regular file, and Close deletes that
 * stream.
 */
#include "mesh/confined_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace mesh_port {

int open_regular_file(const char* path) {
    // O_NONBLOCK stops open from waiting on a FIFO with no writer. The file type is then checked
    // on the opened descriptor rather than on the name, so it describes the very file that will be
    // read.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

std::string resolve(const std::string& path) {
    char buffer[PATH_MAX];
    // Any realpath failure, such as a missing file, yields an empty string, which inside treats as
    // refused.
    if (::realpath(path.c_str(), buffer) == nullptr) return {};
    return buffer;
}

class FileStream : public Assimp::IOStream {
public:
    explicit FileStream(std::FILE* file) : file_(file) {}
    ~FileStream() override { std::fclose(file_); }
    size_t Read(void* buffer, size_t size, size_t count) override { return std::fread(buffer, size, count, file_); }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
        return std::fseek(file_, long(offset), whence) == 0 ? aiReturn_SUCCESS : aiReturn_FAILURE;
    }
    size_t Tell() const override { return size_t(std::ftell(file_)); }
    size_t FileSize() const override {
        struct stat st;
        return ::fstat(::fileno(file_), &st) == 0 ? size_t(st.st_size) : 0;
    }
    void Flush() override {}

private:
    std::FILE* file_;
};

}  // namespace

ConfinedIOSystem::ConfinedIOSystem(const std::string& model_path) : model_(resolve(model_path)) {
    // Referenced names resolve against the folder the model was named in, as the readers see it.
    const size_t slash = model_path.find_last_of('/');
    // "a/b.obj" gives "a", "/b.obj" gives "/", and a bare "b.obj" gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : model_path.substr(0, slash);
    root_ = resolve(folder);
    // The trailing '/' keeps a root of "/models/a" from admitting "/models/ab/x" through the
    // prefix match.
    if (!root_.empty() && root_.back() != '/') root_ += '/';
}

bool ConfinedIOSystem::inside(const char* file, std::string& resolved) const {
    if (file == nullptr) return false;
    resolved = resolve(file);
    if (resolved.empty()) return false;
    // The model itself is what the host named, wherever a link leads.
    if (resolved == model_) return true;
    // A resolved name is admitted only when it starts with the whole resolved folder path.
    return !root_.empty() && resolved.compare(0, root_.size(), root_) == 0;
}

bool ConfinedIOSystem::Exists(const char* file) const {
    std::string resolved;
    if (!inside(file, resolved)) return false;
    struct stat st;
    return ::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Assimp::IOStream* ConfinedIOSystem::Open(const char* file, const char* mode) {
    // Any mode containing w, a or + is refused, so only reading modes get through.
    if (mode == nullptr || std::strpbrk(mode, "wa+") != nullptr) return nullptr;
    std::string resolved;
    if (!inside(file, resolved)) return nullptr;
    const int fd = open_regular_file(resolved.c_str());
    if (fd < 0) return nullptr;
    // On failure the descriptor is closed here; on success the FILE owns it, and the stream's
    // fclose closes it.
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    return new FileStream(f);
}

void ConfinedIOSystem::Close(Assimp::IOStream* stream) { delete stream; }

}  // namespace mesh_port

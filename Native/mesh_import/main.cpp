// velun_mesh_import FILE: reads FILE with the general importer and writes the mesh to descriptor
// 3 (mesh/import_reply.h). Started by the mesh library for every file but .obj, so that a file
// the importer crashes, loops or runs out of memory on ends this process and not the host.
// Exit status: 0 replied, 1 no mesh, 2 the reply could not be written.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "mesh/import_limits.h"
#include "mesh/import_reply.h"
#include "mesh/mesh_files.h"

namespace Assimp {

// Takes the place of the importer's assertion handler (the library calls it through its PLT, and
// this build exports no setter): a failed assertion becomes an exception, which the importer turns
// into a failed import instead of an abort.
__attribute__((visibility("default"))) void aiAssertViolation(const char* expression, const char*, int) {
    throw std::runtime_error(expression);
}

}  // namespace Assimp

namespace {

void limit(int resource, rlim_t value, rlim_t hard) {
    const rlimit r{value, hard};
    ::setrlimit(resource, &r);
}

// This process starts with no heap, and for a large file the importer faults in gigabytes of it
// page by page on one thread. Past 32 MiB the heap is grown before the import to 16 times the file
// (the import peaks near 20 times), its pages touched from several threads, and kept: with large
// blocks taken from the heap and trimming off, the importer's allocations land on pages already
// there. At most 4 GiB: the size is a guess from the file, and a file of mostly images needs little.
void prefault_heap(uint64_t file_bytes) {
    if (file_bytes < (uint64_t(32) << 20)) return;
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, -1);
    const uint64_t bytes = std::min(16 * file_bytes, uint64_t(4) << 30);
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) return;
    constexpr uint64_t page = 4096;
    const unsigned slices = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const uint64_t slice = (bytes / slices + page - 1) / page * page;
    auto touch = [=](unsigned k) {
        volatile char* p = block;
        for (uint64_t i = k * slice; i < std::min(bytes, (k + 1) * slice); i += page) p[i] = 0;
    };
    std::vector<std::thread> threads;
    unsigned started = 1;
    try {
        for (; started < slices; ++started) threads.emplace_back(touch, started);
    } catch (const std::system_error&) {
    }
    // Slices whose thread could not start are touched here.
    for (unsigned k = started; k < slices; ++k) touch(k);
    touch(0);
    for (std::thread& t : threads) t.join();
    std::free(block);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    struct stat st;
    const uint64_t file_bytes = ::stat(argv[1], &st) == 0 ? uint64_t(st.st_size) : 0;
    const mesh_port::ImportLimits limits = mesh_port::import_limits(file_bytes);
    limit(RLIMIT_AS, limits.address_space, limits.address_space);
    // SIGXCPU at the soft limit, SIGKILL a second later.
    limit(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 1);
    limit(RLIMIT_CORE, 0, 0);

    // The library closes our input once it holds a pidfd for us; until then we must not exit.
    char byte;
    while (::read(0, &byte, 1) < 0 && errno == EINTR) {
    }

    mesh_port::MeshPtr mesh;
    try {
        // A file the checks refuse costs no heap.
        mesh = mesh_port::import_in_process(argv[1], [&] { prefault_heap(file_bytes); });
    } catch (...) {
        ::_exit(1);
    }
    if (!mesh) ::_exit(1);
    const bool sent = mesh_port::write_reply(3, *mesh);
    // No teardown of the importer's memory: the process ends here.
    ::_exit(sent ? 0 : 2);
}

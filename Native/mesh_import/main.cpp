// velun_mesh_import FILE: reads FILE with the general importer and writes the mesh to descriptor
// 3 (mesh/import_reply.h). Started by the mesh library for every file but .obj, so that a file
// the importer crashes, loops or runs out of memory on ends this process and not the host.
// Exit status: 0 replied, 1 no mesh, 2 the reply could not be written.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    struct stat st;
    const mesh_port::ImportLimits limits = mesh_port::import_limits(::stat(argv[1], &st) == 0 ? uint64_t(st.st_size) : 0);
    limit(RLIMIT_AS, limits.address_space, limits.address_space);
    // SIGXCPU at the soft limit, SIGKILL a second later.
    limit(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 1);
    limit(RLIMIT_CORE, 0, 0);

    // The library closes our input once it holds a pidfd for us; until then we must not exit.
    char byte;
    while (::read(0, &byte, 1) != 0 && errno == EINTR) {
    }

    mesh_port::MeshPtr mesh;
    try {
        mesh = mesh_port::import_in_process(argv[1]);
    } catch (...) {
        ::_exit(1);
    }
    if (!mesh) ::_exit(1);
    const bool sent = mesh_port::write_reply(3, *mesh);
    // No teardown of the importer's memory: the process ends here.
    ::_exit(sent ? 0 : 2);
}

#include "library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "grid.h"

namespace velun_host {

SharedLibrary::SharedLibrary(const std::string& directory, const std::string& name)
    : name_(name), path_(directory + "/" + name + ".so") {
    // RTLD_LOCAL: the CPU and GPU libraries hold classes of the same names; each keeps its own.
    // RTLD_NODELETE: the libraries' OpenMP worker threads outlive the calls, and unmapping the
    // code under them at exit crashes the process; like the host application, we never unload.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
        const char* reason = dlerror();
        throw HostError("cannot load " + name + ": " + (reason ? reason : path_));
    }
}

SharedLibrary::~SharedLibrary() {
    if (handle_) dlclose(handle_);
}

void* SharedLibrary::find(const char* export_name) const {
    dlerror();
    return dlsym(handle_, export_name);
}

void* SharedLibrary::require_address(const char* export_name) const {
    void* address = find(export_name);
    if (!address) throw HostError(name_ + " (" + path_ + ") has no export " + export_name);
    return address;
}

std::string default_library_directory() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        std::string exe(buffer, size_t(n));
        const auto slash = exe.rfind('/');
        if (slash != std::string::npos) {
            const std::string folder = exe.substr(0, slash);
            const auto up = folder.rfind('/');
            if (up != std::string::npos) {
                const std::string candidate = folder.substr(0, up) + "/lib";
                struct stat st {};
                if (stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return candidate;
            }
        }
    }
    return VELUN_HOST_BUILD_LIB_DIR;
}

bool library_file_exists(const std::string& directory, const std::string& name) {
    struct stat st {};
    return stat((directory + "/" + name + ".so").c_str(), &st) == 0;
}

}  // namespace velun_host

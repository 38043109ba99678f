#include "mesh/import_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mesh/import_limits.h"
#include "mesh/import_reply.h"
#include "mesh/mesh_files.h"

extern char** environ;

namespace mesh_port {

namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A pipe whose ends sit above the standard descriptors, so the child's dup2 of one of them
// onto 0 to 3 never overwrites the other end (a host may have closed its own 0, 1 or 2).
bool make_pipe(Descriptor& read_end, Descriptor& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int k = 0; k < 2; ++k) {
        if (fds[k] > 3) continue;
        const int moved = ::fcntl(fds[k], F_DUPFD_CLOEXEC, 4);
        ::close(fds[k]);
        fds[k] = moved;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// The child, named by a pidfd so that neither the kill nor the wait can reach a process that
// reused its pid after a host's SIGCHLD handler reaped it.
class Child {
public:
    explicit Child(int pidfd) : pidfd_(pidfd) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        siginfo_t info;
        // ECHILD: the host reaped it (a SIGCHLD handler, or SIGCHLD ignored).
        while (::waitid(idtype_t(P_PIDFD), id_t(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
        }
    }

private:
    Descriptor pidfd_;
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The host's environment, with the helper's heap in transparent huge pages: it starts cold, and
// the importer first touches gigabytes for a large mesh, which costs a fault per 4 kB page otherwise.
std::vector<std::string> helper_environment() {
    std::vector<std::string> out;
    std::string tunables = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) == 0) tunables += std::string(":") + (*e + 15);
        else out.emplace_back(*e);
    }
    out.push_back(tunables);
    return out;
}

// Starts `helper` with `go` as its input and `reply` as descriptor 3, nothing else open, every
// signal at its default and none blocked. 0 when it could not be started.
pid_t spawn(const std::string& helper, const char* path, int go, int reply) {
    SpawnSetup s;
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    if (::posix_spawnattr_setsigmask(&s.attributes, &none) != 0 ||
        ::posix_spawnattr_setsigdefault(&s.attributes, &all) != 0 ||
        ::posix_spawnattr_setflags(&s.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0 ||
        ::posix_spawn_file_actions_adddup2(&s.actions, go, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(&s.actions, reply, 3) != 0 ||
        ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 4) != 0)
        return 0;
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(path), nullptr};
    const std::vector<std::string> environment = helper_environment();
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // A helper that is missing or cannot run fails here; glibc reaps what it started.
    if (::posix_spawn(&pid, helper.c_str(), &s.actions, &s.attributes, argv, envp.data()) != 0) return 0;
    return pid;
}

// One read of at most `size` bytes once the pipe has some before `deadline`: the count read, 0 at
// the end of the pipe, -1 on an error or when time is up.
ssize_t read_some(int fd, void* buffer, size_t size, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -1;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::min<int64_t>(left, INT_MAX)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return -1;
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

bool read_exact(int fd, void* buffer, size_t size, Clock::time_point deadline) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = read_some(fd, p, size, deadline);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// True when the pipe ends (the child closed it, normally by exiting) with no byte more.
bool ends_here(int fd, Clock::time_point deadline) {
    char extra;
    return read_some(fd, &extra, 1, deadline) == 0;
}

std::string find_helper() {
    Dl_info info;
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&find_helper), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
        0)
        return {};
    std::string file;
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        file = map->l_name;
    } else {
        // The code is linked into the executable itself.
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n <= 0) return {};
        file.assign(buffer, size_t(n));
    }
    const size_t slash = file.find_last_of('/');
    char folder[PATH_MAX];
    if (::realpath(slash == std::string::npos ? "." : file.substr(0, slash).c_str(), folder) == nullptr) return {};
    return std::string(folder) + "/" + import_helper_name;
}

// Named when the library is loaded: a host may open it by a relative path and change its
// working folder before its first load.
const std::string helper_at_load = find_helper();

}  // namespace

const std::string& import_helper_path() { return helper_at_load; }

MeshPtr load_in_helper(const char* path, const std::string& helper, int64_t wall_ms) {
    if (path == nullptr || helper.empty()) return nullptr;
    if (wall_ms < 0) {
        struct stat st;
        wall_ms = import_limits(::stat(path, &st) == 0 ? uint64_t(st.st_size) : 0).wall_ms;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wall_ms);

    Descriptor go_read, go_write, reply_read, reply_write;
    if (!make_pipe(go_read, go_write) || !make_pipe(reply_read, reply_write)) return nullptr;
    // A large mesh crosses the pipe in fewer, larger steps.
    ::fcntl(reply_read.get(), F_SETPIPE_SZ, 1 << 20);
    const pid_t pid = spawn(helper, path, go_read.get(), reply_write.get());
    if (pid <= 0) return nullptr;
    go_read.reset();
    reply_write.reset();
    // The helper waits for the end of its input before it does anything, so until go_write
    // closes it cannot exit and its pid cannot be reused: the pidfd names our child.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return nullptr;
    }
    Child child(pidfd);
    go_write.reset();

    const int fd = reply_read.get();
    MeshPtr mesh = read_reply([&](void* buffer, size_t size) { return read_exact(fd, buffer, size, deadline); });
    if (!mesh || !ends_here(fd, deadline)) return nullptr;
    return mesh;
}

MeshPtr load(const char* path) {
    if (path == nullptr) return nullptr;
    const char* dot = std::strrchr(path, '.');
    if (dot != nullptr && std::strcmp(dot + 1, "obj") == 0) return load_obj(path);
    return load_in_helper(path, import_helper_path());
}

}  // namespace mesh_port

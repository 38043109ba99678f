// A built shared library opened at run time, the way a host opens it.
#pragma once

#include <dlfcn.h>

namespace testing_library {

class Library {
public:
    explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    bool loaded() const { return handle_ != nullptr; }
    template <class Fn>
    Fn* get(const char* name) const {
        return reinterpret_cast<Fn*>(dlsym(handle_, name));
    }

private:
    void* handle_;
};

}  // namespace testing_library

#define EXPORT(library, name) (library).get<decltype(name)>(#name)

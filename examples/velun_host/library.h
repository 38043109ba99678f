// A compute library loaded at run time by file name, its exports found by name.
#pragma once

#include <memory>
#include <string>

namespace velun_host {

class SharedLibrary {
public:
    // Loads `<directory>/<name>.so`; throws HostError with the loader's reason when it cannot.
    SharedLibrary(const std::string& directory, const std::string& name);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

    // The export's address, or null when the library does not export it.
    void* find(const char* export_name) const;

    // The export as a typed function pointer; throws HostError naming the library and export.
    template <class Fn>
    Fn* require(const char* export_name) const {
        return reinterpret_cast<Fn*>(require_address(export_name));
    }

private:
    void* require_address(const char* export_name) const;
    std::string name_;
    std::string path_;
    void* handle_ = nullptr;
};

// The folder holding the built libraries: lib/ beside the executable's own folder in the build
// tree (build/<preset>/examples/velun_host -> build/<preset>/lib), else the build folder the
// host was configured in.
std::string default_library_directory();

bool library_file_exists(const std::string& directory, const std::string& name);

}  // namespace velun_host

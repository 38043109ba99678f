#pragma once

#include <cstdio>
#include <string>

#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>

namespace mesh_port {

// Opens `path` for reading only when it is a regular file; never blocks on a FIFO or device.
// Returns a file descriptor or -1.
int open_regular_file(const char* path);

// The importer's file access: the model the host named, and regular files in its folder or below
// (after links are resolved), read only, so names inside a model cannot reach other files,
// devices or pipes.
class ConfinedIOSystem : public Assimp::IOSystem {
public:
    explicit ConfinedIOSystem(const std::string& model_path);
    bool Exists(const char* file) const override;
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* file, const char* mode = "rb") override;
    void Close(Assimp::IOStream* stream) override;

private:
    bool inside(const char* file, std::string& resolved) const;
    std::string model_;  // the model's resolved path
    std::string root_;   // its folder, resolved, with a trailing '/'; empty refuses all but the model
};

}  // namespace mesh_port

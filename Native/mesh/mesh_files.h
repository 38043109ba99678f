#pragma once

#include <velun/mesh.h>

#include <functional>

#include "mesh/mesh_record.h"

namespace mesh_port {

// Null for a non-obj file that cannot be read, or a file whose indices or counts a mesh cannot hold.
// Every file but .obj is read by the import helper, in a process of its own (import_process.h).
MeshPtr load(const char* path);

// The general importer in the calling process, behind the pre-import checks: what the import
// helper runs. Null as for load. `checked`, when given, runs once the file has passed the checks,
// right before the importer.
MeshPtr import_in_process(const char* path, const std::function<void()>& checked = {});

// The empty record when the file cannot be read; null when its indices or counts are invalid.
MeshPtr load_obj(const char* path);

// Writes the placed mesh; false when no exporter takes the extension or the exporter fails.
bool save(const char* path, const interopmesh::Mesh& mesh, ExportOptions options);

}  // namespace mesh_port

#pragma once

#include <string_view>

namespace mesh_port {

// Checks made before a reader sees a file, for damage its reader cannot survive: a PLY header cut
// short or a body that does not hold what the header announces, a GLB chunk longer than the file,
// COLLADA number lists with stray characters or fewer numbers than their count (the importer loops
// forever or reads out of bounds on those), face indices and counts the reader would wrap into
// another valid value (it keeps the low bits), and zip archives that are not whole
// (zip_checks.h). The format is the importer's choice: the reader an extension belongs to, else
// every format the content shows; other files pass. False: the file must not be read.
// A file that cannot be opened passes; its reader fails on it.
bool passes_import_checks(const char* path);

// The COLLADA checks of passes_import_checks, for a document unpacked from a zip archive.
bool collada_passes(std::string_view document);

// Every triangle corner of a 3MF model part reaches the reader as written.
bool three_mf_model_passes(std::string_view model);

// Every face index of an OBJ file is small enough for the reader's 32-bit int to hold it exactly.
bool obj_indices_fit(const char* path);

}  // namespace mesh_port

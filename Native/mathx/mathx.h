#pragma once

#include <velun/mathx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interop/map.h"

namespace mathx {

// A loop that turns more often in one run is taken for a runaway formula: nothing else could
// stop it, and the host's call would never return.
inline constexpr uint64_t max_loop_turns = 10'000'000;

// Elements of all the vectors one formula defines. The compiler allocates every vector of
// every worker, and each cell's run clears it: a billion elements were 4 GB per worker.
inline constexpr double max_vector_elements = 1'000'000;

// The error text of a formula whose vectors pass max_vector_elements.
inline constexpr const char* too_many_vector_elements = "Error: the formula's vectors hold more than 1000000 elements in all";

// Appends the pairs of "name=value;name=value" in text order; pairs whose value does not
// read as a float are dropped. Names are kept as written (not trimmed).
void parse_constants(std::string_view text, std::vector<std::string>& names, std::vector<float>& values);

// The formula with every A-Z byte lowered; other bytes unchanged.
std::string lower_case(std::string_view text);

// What every worker of one call shares, read-only.
struct Job {
    Job(const GridInfo& grid, float* out_grid, const float* a_grid, const float* b_grid, const float* c_grid)
        : info(grid),
          out({grid.width, grid.height}, out_grid),
          a({grid.width, grid.height}, a_grid),
          b({grid.width, grid.height}, b_grid),
          c({grid.width, grid.height}, c_grid) {}

    std::string text;  // lower-cased formula
    std::vector<std::string> names;
    std::vector<float> values;
    GridInfo info;
    // Non-owning handles over the host's grids; a null grid stays null.
    Map<float> out;
    Map<const float> a, b, c;
};

// What one worker leaves for the calling thread; each worker writes only its own.
struct WorkerResult {
    bool failed = false;
    std::string text;
};

// One worker: compiles its own copy of the formula and fills rows [first_row, end_row).
// Never throws; a failure is left in `result` (a compile failure only by worker 0).
void compute_rows(const Job& job, int first_row, int end_row, int index, WorkerResult& result);

// The grid evaluation on `workers` standard threads (at least 1): null when every cell was
// written, else the error text.
std::optional<std::string> compute(const char* expression, const char* constants, float* out, const float* a,
                                   const float* b, const float* c, const GridInfo& info, unsigned workers);

// True when the vectors that `text` (lower-cased) defines hold at most max_vector_elements in
// all. A size is counted as the compiler reads it, a constant over literals and `names`; a
// size the compiler would refuse counts nothing, as the compiler stops there.
bool vectors_within_limit(const std::string& text, const std::vector<std::string>& names,
                          const std::vector<float>& values);

// One value from the constants alone: null on success, else the error text (and NaN in *out).
std::optional<std::string> evaluate(float& out, const char* expression, const char* constants);

}  // namespace mathx

// The only translation unit that includes ExprTk: it takes over a minute to compile.
#include "mathx/mathx.h"

#include <mrpt/3rdparty/exprtk.hpp>

#include <bit>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

namespace mathx {
namespace {

using SymbolTable = exprtk::symbol_table<float>;
using Expression = exprtk::expression<float>;
using Parser = exprtk::parser<float>;

constexpr uint32_t quiet_nan_bits = 0x7FC00000u;

struct LoopLimitExceeded : std::runtime_error {
    LoopLimitExceeded() : std::runtime_error("Error: a loop of the formula turned more than 10000000 times") {}
};

struct LoopCap final : exprtk::loop_runtime_check {
    LoopCap() {
        loop_set = e_all_loops;
        max_loop_iterations = max_loop_turns;
    }
    void handle_runtime_violation(const violation_context&) override { throw LoopLimitExceeded(); }
};

// A name the table refuses (invalid, reserved, or taken in any case) is skipped silently.
void add_constants(SymbolTable& table, const std::vector<std::string>& names, const std::vector<float>& values) {
    for (size_t i = 0; i < names.size(); ++i) table.add_constant(names[i], values[i]);
}

std::string first_diagnostic(Parser& parser) {
    if (parser.error_count() == 0) return "No Error";
    return parser.get_error(0).diagnostic;
}

void record_failure(WorkerResult& result, const char* text) noexcept {
    result.failed = true;
    try {
        result.text = text;
    } catch (...) {
        // An empty text reads as "Unknown error" to the caller.
    }
}

}  // namespace

void compute_rows(const Job& job, int first_row, int end_row, int index, WorkerResult& result) {
    try {
        float x = 0.0f, y = 0.0f, a = 0.0f, b = 0.0f, c = 0.0f;
        SymbolTable table;
        table.add_variable("x", x);
        table.add_variable("y", y);
        table.add_variable("a", a);
        table.add_variable("b", b);
        table.add_variable("c", c);
        add_constants(table, job.names, job.values);
        Expression expression;
        expression.register_symbol_table(table);
        Parser parser;
        LoopCap cap;
        parser.register_loop_runtime_check(cap);
        if (!parser.compile(job.text, expression)) {
            // Every worker compiles the same text; one report is enough.
            if (index == 0) {
                result.failed = true;
                result.text = first_diagnostic(parser);
            }
            return;
        }
        const int64_t width = job.out.width;
        const float fw = float(job.info.width);
        const float fh = float(job.info.height);
        const bool unit = job.info.unit_range != 0;
        for (int64_t row = first_row; row < end_row; ++row) {
            const float yq = float(row) / fh;
            const float row_y = unit ? yq : 2.0f * yq - 1.0f;
            for (int64_t col = 0; col < width; ++col) {
                const int64_t cell = col + row * width;
                const float xq = float(col) / fw;
                // Set before every cell: a formula may assign to its variables, and a value
                // carried over would depend on the band split.
                x = unit ? xq : 2.0f * xq - 1.0f;
                y = row_y;
                a = job.a.data != nullptr ? job.a.data[cell] : 0.0f;
                b = job.b.data != nullptr ? job.b.data[cell] : 0.0f;
                c = job.c.data != nullptr ? job.c.data[cell] : 0.0f;
                job.out.data[cell] = expression.value();
            }
        }
    } catch (const std::exception& e) {
        record_failure(result, e.what());
    } catch (...) {
        record_failure(result, "Unknown error");
    }
}

std::optional<std::string> compute(const char* expression, const char* constants, float* out, const float* a,
                                   const float* b, const float* c, const GridInfo& info, unsigned workers) {
    if (expression == nullptr || out == nullptr) return std::string("Unknown error");
    Job job(info, out, a, b, c);
    job.names.reserve(20);
    job.values.reserve(20);
    parse_constants(constants != nullptr ? constants : "", job.names, job.values);
    job.text = lower_case(expression);

    const int n = int(std::min<unsigned>(std::max(workers, 1u), 1u << 16));
    // Empty or negative grids still compile the formula, so a syntax error is reported.
    const int32_t rows = info.width > 0 && info.height > 0 ? info.height : 0;
    const int32_t band = rows / n;
    std::vector<WorkerResult> results(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    threads.reserve(size_t(n));
    bool start_failed = false;
    for (int i = 0; i < n; ++i) {
        const int first = i * band;
        const int end = i + 1 == n ? rows : first + band;
        try {
            threads.emplace_back(compute_rows, std::cref(job), first, end, i, std::ref(results[size_t(i)]));
        } catch (...) {
            start_failed = true;
            break;
        }
    }
    for (std::thread& t : threads) t.join();
    if (start_failed) return std::string("Unknown error");
    for (const WorkerResult& r : results) {
        if (r.failed) return r.text.empty() ? std::string("Unknown error") : r.text;
    }
    return std::nullopt;
}

std::optional<std::string> evaluate(float& out, const char* expression, const char* constants) {
    const std::string text = lower_case(expression);
    SymbolTable table;
    Expression compiled;
    compiled.register_symbol_table(table);
    Parser parser;
    LoopCap cap;
    parser.register_loop_runtime_check(cap);
    std::vector<std::string> names;
    std::vector<float> values;
    names.reserve(20);
    values.reserve(20);
    parse_constants(constants != nullptr ? constants : "", names, values);
    add_constants(table, names, values);
    if (!parser.compile(text, compiled)) {
        out = std::bit_cast<float>(quiet_nan_bits);
        return first_diagnostic(parser);
    }
    try {
        out = compiled.value();
    } catch (const LoopLimitExceeded& e) {
        out = std::bit_cast<float>(quiet_nan_bits);
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace mathx

// The only translation unit that includes ExprTk: it takes over a minute to compile.
#include "mathx/mathx.h"

// A text value grows without bound at run time (s := s + s), so formulas have none.
#define exprtk_disable_string_capabilities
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

// Where the `]` closing the `[` at token `open` is, or 0 when it is not closed.
std::size_t closing_bracket(exprtk::lexer::generator& tokens, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < tokens.size(); ++i) {
        if (tokens[i].type == exprtk::lexer::token::e_lsqrbracket) ++depth;
        if (tokens[i].type == exprtk::lexer::token::e_rsqrbracket && --depth == 0) return i;
    }
    return 0;
}

bool is_symbol(const exprtk::lexer::token& t, const char* name) {
    return t.type == exprtk::lexer::token::e_symbol && t.value == name;
}

// The size of a vector definition as the compiler takes it, or 0 when the compiler refuses it.
double vector_size(const std::string& size_text, const std::vector<std::string>& names,
                   const std::vector<float>& values) {
    SymbolTable table;
    add_constants(table, names, values);
    Expression size;
    size.register_symbol_table(table);
    Parser parser;
    // Only a constant is a size: its value is read from the folded literal, nothing runs.
    if (!parser.compile(size_text, size) || !exprtk::expression_helper<float>::is_constant(size)) return 0.0;
    const float v = size.value();
    return v > 0.0f ? double(v) : 0.0;
}

}  // namespace

bool vectors_within_limit(const std::string& text, const std::vector<std::string>& names,
                          const std::vector<float>& values) {
    exprtk::lexer::generator tokens;
    // Text the lexer cannot read never compiles.
    if (!tokens.process(text)) return true;
    double elements = 0.0;
    for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
        if (!is_symbol(tokens[i], "var") || tokens[i + 1].type != exprtk::lexer::token::e_symbol ||
            tokens[i + 2].type != exprtk::lexer::token::e_lsqrbracket)
            continue;
        const std::size_t close = closing_bracket(tokens, i + 2);
        if (close == 0) continue;
        // A definition inside a size is no constant; it is counted where it stands.
        bool nested = false;
        for (std::size_t k = i + 3; k < close; ++k) nested = nested || is_symbol(tokens[k], "var");
        if (nested) continue;
        const std::size_t from = tokens[i + 2].position + 1;
        elements += vector_size(text.substr(from, tokens[close].position - from), names, values);
        if (elements > max_vector_elements) return false;
    }
    return true;
}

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
    // Refused before any worker compiles (and allocates) the vectors.
    if (!vectors_within_limit(job.text, job.names, job.values)) return std::string(too_many_vector_elements);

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
    if (!vectors_within_limit(text, names, values)) {
        out = std::bit_cast<float>(quiet_nan_bits);
        return std::string(too_many_vector_elements);
    }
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

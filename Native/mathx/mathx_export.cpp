/*
 * C entry points for the host. Each checks its pointers, hands the work to mathx::compute or
 * mathx::evaluate, and returns null on success or a strdup'd error text that the host must release
 * with MathX_FreeErrorMessage. Every exception is caught here, so none crosses into the host.
 */
#include <velun/mathx.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mathx/mathx.h"

namespace {

char* host_text(const std::string& text) { return strdup(text.c_str()); }

char* unknown_error() { return strdup("Unknown error"); }

}  // namespace

VELUN_API char* MathX_Compute(const char* expression, const char* constants, float* out, const float* a,
                              const float* b, const float* c, const MathXGridInfo* info) {
    try {
        if (expression == nullptr || out == nullptr || info == nullptr) return unknown_error();
        const mathx::GridInfo local = *info;
        // hardware_concurrency may report 0, so at least one worker always runs.
        const unsigned workers = std::max(std::thread::hardware_concurrency(), 1u);
        const auto error = mathx::compute(expression, constants, out, a, b, c, local, workers);
        return error ? host_text(*error) : nullptr;
    } catch (...) {
        return unknown_error();
    }
}

VELUN_API char* MathX_Function(float* out, const char* expression, const char* constants) {
    try {
        if (out == nullptr || expression == nullptr) {
            // A missing expression still leaves a quiet NaN in a usable out, as evaluate does on
            // any failure.
            if (out != nullptr) *out = std::bit_cast<float>(0x7FC00000u);
            return unknown_error();
        }
        const auto error = mathx::evaluate(*out, expression, constants);
        return error ? host_text(*error) : nullptr;
    } catch (...) {
        *out = std::bit_cast<float>(0x7FC00000u);
        return unknown_error();
    }
}

VELUN_API void MathX_FreeErrorMessage(char* text) { std::free(text); }

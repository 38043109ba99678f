/* Grid expressions (Velun.Native): a user's formula evaluated at every cell of a grid, or once.
 * The formula language is ExprTk's, in single precision, without text values ('...'): a text
 * could grow without bound while a formula runs. Names match without regard to case.
 * The vectors a formula defines (var v[n]) hold at most 1,000,000 elements in all, a size
 * counted as the compiler reads it; every worker holds its own copy.
 * Constants come as a text "name=value;name=value": a pair whose value does not read as a float,
 * or whose name is taken or not a valid symbol, is dropped without a message. */
#ifndef VELUN_MATHX_H
#define VELUN_MATHX_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"

typedef struct MathXGridInfo {
    int32_t width;      /* columns of every grid of the call (also the row stride) */
    int32_t height;     /* rows */
    uint8_t unit_range; /* non-zero: x and y run from 0 towards 1; zero: from -1 towards 1 */
    uint8_t padding[3]; /* copied, never read */
} MathXGridInfo;

VELUN_STATIC_ASSERT(sizeof(MathXGridInfo) == 12, "grid info is 12 bytes");
VELUN_STATIC_ASSERT(offsetof(MathXGridInfo, height) == 4, "height at 4");
VELUN_STATIC_ASSERT(offsetof(MathXGridInfo, unit_range) == 8, "unit_range at 8");

#ifdef __cplusplus
namespace mathx {
using GridInfo = ::MathXGridInfo;
}
#endif

/* Writes out[col + row * width] = expression(x, y, a, b, c, constants) for every cell, on one
 * thread per hardware thread. x and y are the cell's normalised column and row; a, b and c are
 * the cells of the input grids, 0 where a grid is null. Grids: width*height floats, row-major,
 * owned by the caller. `constants` may be null (no constants).
 * returns null when every cell was written; otherwise an error text to release with
 * MathX_FreeErrorMessage: the compiler's first diagnostic (grid untouched), "Error: the
 * formula's vectors hold more than 1000000 elements in all" (grid untouched), the text of an
 * exception raised while evaluating (a loop that turns more than 10,000,000 times in one run
 * is one), or "Unknown error" (null expression, output or info: grid untouched).
 * A width or height below 1 writes nothing. */
VELUN_API char* MathX_Compute(const char* expression, const char* constants, float* out, const float* a,
                              const float* b, const float* c, const MathXGridInfo* info);

/* Evaluates `expression` once with the constants alone (x, y, a, b, c are free names).
 * returns null with the value in *out; otherwise an error text as above and, when `out` is
 * given, the quiet NaN 0x7FC00000 in *out. */
VELUN_API char* MathX_Function(float* out, const char* expression, const char* constants);

/* Releases a text returned by MathX_Compute or MathX_Function; null is accepted. */
VELUN_API void MathX_FreeErrorMessage(char* text);

#endif

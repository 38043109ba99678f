/*
 * Splits the host's "name=value;name=value" constants text into parallel name and value lists, and
 * lowers the ASCII letters of a formula text; the formula code runs both before it compiles
 * anything.
 */
#include "mathx/mathx.h"

#include <charconv>

namespace mathx {

void parse_constants(std::string_view text, std::vector<std::string>& names, std::vector<float>& values) {
    const size_t length = text.size();
    size_t p = 0;
    while (p < length) {
        const size_t equals = text.find('=', p);
        if (equals == std::string_view::npos) break;
        size_t end = text.find(';', equals + 1);
        // Without a closing ';' the last value runs to the end of the text, and p then moves past
        // length, which ends the loop.
        if (end == std::string_view::npos) end = length;
        const std::string_view value_text = text.substr(equals + 1, end - equals - 1);
        float value = 0.0f;
        // from_chars is locale-independent and, in the general format, refuses blanks and "+".
        const auto [ptr, ec] =
            std::from_chars(value_text.data(), value_text.data() + value_text.size(), value, std::chars_format::general);
        (void)ptr;
        // A value that from_chars cannot read drops the whole pair, so "k=2;m=x" keeps only k.
        if (ec == std::errc()) {
            names.emplace_back(text.substr(p, equals - p));
            values.push_back(value);
        }
        p = end + 1;
    }
}

std::string lower_case(std::string_view text) {
    std::string lowered(text);
    for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    }
    return lowered;
}

}  // namespace mathx

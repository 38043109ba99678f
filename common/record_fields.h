// Refusing parameter records whose float fields would turn a host's grids into NaN or infinity.
// Both libraries list, per export, the fields its run reads for the record's mode; fields a mode
// never reads are left out, since a host may leave them uninitialised. Header-only, no SYCL types.
#ifndef VELUN_COMMON_RECORD_FIELDS_H
#define VELUN_COMMON_RECORD_FIELDS_H

#include <cmath>
#include <initializer_list>
#include <string>

namespace velun {

struct record_field {
    const char* name;
    float value;
};

// The text naming the first field that is not finite, or an empty text when all are.
inline std::string non_finite_field(std::initializer_list<record_field> fields) {
    for (const record_field& f : fields)
        if (!std::isfinite(f.value)) return std::string("the ") + f.name + " must be finite";
    return {};
}

// The same for fields the run divides by: they must also be above 0.
inline std::string non_positive_field(std::initializer_list<record_field> fields) {
    for (const record_field& f : fields)
        if (!std::isfinite(f.value) || !(f.value > 0.0f))
            return std::string("the ") + f.name + " must be finite and above 0";
    return {};
}

}  // namespace velun

#endif

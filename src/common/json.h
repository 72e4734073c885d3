// One JSON type for the whole program: objects keep their keys in insertion order, so records
// encode with their keys in field order.
#pragma once

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace qv {

using json = nlohmann::ordered_json;

// Reads one key of a record: absent or null leaves `out` at its zero value; a value of the wrong
// type throws json::type_error (the bridge and the file loaders turn that into a sentence).
template <class T>
void readField(const json& j, const char* key, T& out) {
    if (!j.is_object()) throw json::type_error::create(302, "record is not an object", &j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a boolean", &j);
    } else if constexpr (std::is_integral_v<T>) {
        if (!it->is_number()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a number", &j);
        // A number the field cannot hold is refused rather than converted: a float beyond the
        // type's range has no defined conversion, and a wrapped integer would be a different value.
        const auto outOfRange = [&] {
            return json::type_error::create(302, std::string("\"") + key + "\" is out of range", &j);
        };
        using L = std::numeric_limits<T>;
        if (it->is_number_float()) {
            const double d = it->template get<double>();
            // Compared as doubles; the upper bound is exclusive because T's maximum may round up.
            if (!(d >= static_cast<double>(L::min()) && d < static_cast<double>(L::max()))) throw outOfRange();
            out = static_cast<T>(d);
            return;
        }
        if (it->is_number_unsigned()) {
            if (it->template get<uint64_t>() > static_cast<uint64_t>(L::max())) throw outOfRange();
        } else {
            const int64_t v = it->template get<int64_t>();
            if (v < 0 ? (!L::is_signed || v < static_cast<int64_t>(L::min()))
                      : static_cast<uint64_t>(v) > static_cast<uint64_t>(L::max()))
                throw outOfRange();
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a string", &j);
    }
    it->get_to(out);
}

}  // namespace qv

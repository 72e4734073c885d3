// One JSON type for the whole program: objects keep their keys in insertion order, so records
// encode with their keys in field order.
#pragma once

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
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a string", &j);
    }
    it->get_to(out);
}

}  // namespace qv

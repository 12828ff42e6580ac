#pragma once
// The JSON value types used across the program.
#include <nlohmann/json.hpp>

namespace kivo::json {

// A free-form value: objects keep their keys in ascending byte order at every depth.
using Value = nlohmann::json;
// A value whose objects keep their keys in the order they were inserted.
using Ordered = nlohmann::ordered_json;

}  // namespace kivo::json

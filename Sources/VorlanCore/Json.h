#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlan::json {

using Value = nlohmann::json;

// Lenient readers for outside JSON: a member that is missing or of the wrong JSON type
// reads as absent. Integers, doubles and booleans are kept apart: a boolean is never a
// number, and integer() refuses a fractional or out-of-range number.
std::optional<Value> parse(std::string_view text);        // any JSON value, or absent
std::optional<Value> parseObject(std::string_view text);  // only an object

std::optional<std::string> string(const Value& object, std::string_view key);
std::optional<int64_t> integer(const Value& object, std::string_view key);
// Any JSON number (integer or floating point), never a boolean; finite values only.
std::optional<double> number(const Value& object, std::string_view key);
std::optional<bool> boolean(const Value& object, std::string_view key);
const Value* object(const Value& object, std::string_view key);
const Value* array(const Value& object, std::string_view key);

// Integer within [lo, hi], else absent: keeps outside numbers from overflowing a conversion.
std::optional<int64_t> integerIn(const Value& object, std::string_view key, int64_t lo, int64_t hi);
// A whole-valued number (1 or 1.0) within [lo, hi].
std::optional<int64_t> wholeNumberIn(const Value& object, std::string_view key, int64_t lo, int64_t hi);

// Compact serialisation (no spaces, no options), as every message is sent.
std::string compact(const Value& value);

}  // namespace vorlan::json

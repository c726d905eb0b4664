/*
 * Reads single members out of JSON from outside and reports anything unsuitable as absent instead
 * of throwing. The typed readers all look a key up through member() and then test its type, and
 * the range readers build on integer() and number(). object() and array() return pointers into the
 * value they were given, so that value must outlive them.
 */
#include "VorlanCore/Json.h"

#include <cmath>
#include <limits>

namespace vorlan::json {
namespace {

// A value that is not an object counts as having no members, so callers may pass any JSON value.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is tested next.
  auto value = Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Value> parseObject(std::string_view text) {
  auto value = parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> string(const Value& object, std::string_view key) {
  auto m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<int64_t> integer(const Value& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) {
    // The parser keeps non-negative integers as unsigned. One above the int64_t maximum, such as
    // 9223372036854775808, would turn negative in the conversion.
    if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return m->get<int64_t>();
  }
  return std::nullopt;
}

std::optional<double> number(const Value& object, std::string_view key) {
  auto m = member(object, key);
  if (!m || !m->is_number()) return std::nullopt;
  double d = m->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<bool> boolean(const Value& object, std::string_view key) {
  auto m = member(object, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

const Value* object(const Value& obj, std::string_view key) {
  auto m = member(obj, key);
  return m && m->is_object() ? m : nullptr;
}

const Value* array(const Value& obj, std::string_view key) {
  auto m = member(obj, key);
  return m && m->is_array() ? m : nullptr;
}

std::optional<int64_t> integerIn(const Value& obj, std::string_view key, int64_t lo, int64_t hi) {
  auto v = integer(obj, key);
  // Both bounds are inclusive: with lo 1 and hi 5, the values 1 and 5 pass.
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::optional<int64_t> wholeNumberIn(const Value& obj, std::string_view key, int64_t lo, int64_t hi) {
  // A true integer is settled here without a detour through double, which can't hold every large
  // integer exactly.
  if (auto i = integer(obj, key)) return (*i < lo || *i > hi) ? std::nullopt : i;
  auto d = number(obj, key);
  // Comparing with floor() lets 2.0 through as 2 and refuses 2.5.
  if (!d || std::floor(*d) != *d || *d < double(lo) || *d > double(hi)) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::string compact(const Value& value) {
  // Indent -1 puts everything on one line. The replace handler substitutes invalid UTF-8, where
  // the default handler would throw.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace vorlan::json

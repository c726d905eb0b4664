#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vorlan::rtc {

// A failure reported by the WebRTC layer: a sentence for logs, never shown to the user as is.
struct RtcError {
  std::string message;
};

// Either a value or an RtcError. Completion handlers receive one of these.
template <class T>
class RtcResult {
 public:
  RtcResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  RtcResult(RtcError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const RtcError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, RtcError> state_;
};

// Completion of an operation without a value: nullopt on success.
using MaybeError = std::optional<RtcError>;

}  // namespace vorlan::rtc

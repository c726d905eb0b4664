/*
 * Pairs an SDP text with its role, offer by default.
 */
#pragma once

#include <string>

namespace vorlan::rtc {

enum class SdpType { offer, answer };

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
};

}  // namespace vorlan::rtc

#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlan {

// What one direction of an emulated link does to the packets that cross it.
struct LinkSettings {
  double delayMs = 0;             // one-way delay added to every packet
  double jitterMs = 0;            // up to this much more, at random; packets keep their order
  double lossPercent = 0;         // packets lost at random (outside a burst)
  double burstEnterPercent = 0;   // per packet: chance of a loss burst starting (Gilbert-Elliott)
  double burstExitPercent = 100;  // per packet in a burst: chance of it ending
  double burstLossPercent = 100;  // packets lost while a burst lasts
  double rateKbps = 0;            // the link's rate; 0: no cap
  size_t queueBytes = 0;          // the queue before a capped link; 0: 100 ms at the rate

  // The queue's size in effect: queueBytes, or 100 ms at the rate (at least one large packet).
  size_t queueLimit() const;
  nlohmann::json toJson() const;
};

// Applies "key=value" words separated by spaces to `settings`: delay, jitter (ms), loss,
// burst-enter, burst-exit, burst-loss (%), rate (kbit/s), queue (bytes). On an unknown key or
// a value out of range nothing is changed and `error` says why.
bool applyLinkSettings(const std::string& words, LinkSettings& settings, std::string& error);

}  // namespace vorlan

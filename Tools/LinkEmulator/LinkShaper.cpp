/*
 * Works out when each packet leaves an emulated link, or that it never does, without holding the
 * packet itself. admit() takes it through loss, then queue and rate, then delay, and carries the
 * burst state and two times over to the next packet, so packets must be admitted in order of
 * arrival.
 */
#include "LinkShaper.h"

#include <algorithm>

namespace vorlan {

namespace {

LinkShaper::Clock::duration milliseconds(double ms) {
  return std::chrono::duration_cast<LinkShaper::Clock::duration>(
      std::chrono::duration<double, std::milli>(ms));
}

}  // namespace

LinkShaper::LinkShaper(uint64_t seed) : random_(seed) {}

void LinkShaper::setSettings(const LinkSettings& settings) {
  settings_ = settings;
  // Otherwise a burst under way would go on after bursts were switched off, without end if the
  // exit chance is 0.
  if (settings_.burstEnterPercent <= 0) burst_ = false;
}

bool LinkShaper::chance(double percent) {
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  return std::uniform_real_distribution<double>(0, 100)(random_) < percent;
}

size_t LinkShaper::backlog(Clock::time_point now) const {
  if (settings_.rateKbps <= 0 || linkFreeAt_ <= now) return 0;
  // The queue is kept as time, not bytes: 50 ms until the link is free at 1000 kbit/s is 6250
  // bytes.
  double seconds = std::chrono::duration<double>(linkFreeAt_ - now).count();
  return static_cast<size_t>(seconds * settings_.rateKbps * 1000.0 / 8.0);
}

std::optional<LinkShaper::Clock::time_point> LinkShaper::admit(size_t bytes, Clock::time_point now) {
  ++counters_.packets;
  counters_.bytes += bytes;
  // Gilbert-Elliott: a good state with random loss, a bad one (the burst) with its own.
  if (burst_)
    burst_ = !chance(settings_.burstExitPercent);
  else
    burst_ = chance(settings_.burstEnterPercent);
  if (burst_ && chance(settings_.burstLossPercent)) {
    ++counters_.lostBurst;
    return std::nullopt;
  }
  if (!burst_ && chance(settings_.lossPercent)) {
    ++counters_.lostRandom;
    return std::nullopt;
  }
  Clock::time_point departure = now;
  if (settings_.rateKbps > 0) {
    size_t waiting = backlog(now);
    // An idle link takes a packet of any size, even one above the limit.
    if (waiting > 0 && waiting + bytes > settings_.queueLimit()) {
      ++counters_.droppedQueue;
      return std::nullopt;
    }
    double sendMs = static_cast<double>(bytes) * 8.0 / settings_.rateKbps;  // kbit/s = bit/ms
    // 1250 bytes at 1000 kbit/s hold the link for 10 ms.
    linkFreeAt_ = std::max(now, linkFreeAt_) + milliseconds(sendMs);
    departure = linkFreeAt_;
  }
  double extraMs = settings_.delayMs;
  if (settings_.jitterMs > 0)
    extraMs += std::uniform_real_distribution<double>(0, settings_.jitterMs)(random_);
  // Less jitter or a lowered delay could let this packet overtake the one before; the maximum
  // prevents that.
  departure = std::max(departure + milliseconds(extraMs), lastDeparture_);
  lastDeparture_ = departure;
  return departure;
}

}  // namespace vorlan

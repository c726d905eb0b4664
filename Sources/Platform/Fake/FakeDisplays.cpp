/*
 * Holds a scripted list of displays behind one mutex, so tests can change it while other threads
 * query it. set, remove and setMain edit it silently; listeners hear of a change only when the
 * test calls notifyChange. A display() lookup also spends the hide counts left by hideFor, so the
 * number of earlier lookups decides what a later one sees.
 */
#include "Platform/Fake/FakeDisplays.h"

#include <algorithm>

namespace vorlan::platform {

std::vector<std::uint32_t> FakeDisplays::onlineDisplayIDs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> ids;
  for (const auto& d : displays_) ids.push_back(d.id);
  return ids;
}

std::optional<DisplayInfo> FakeDisplays::display(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  ++lookups_;
  auto hidden = hidden_.find(id);
  // With a count of 2, two lookups answer absent and the third reaches the list; the counter stops
  // at 0. onlineDisplayIDs still lists a hidden display.
  if (hidden != hidden_.end() && hidden->second > 0) {
    --hidden->second;
    return std::nullopt;
  }
  for (const auto& d : displays_)
    if (d.id == id) return d;
  return std::nullopt;
}

std::uint32_t FakeDisplays::mainDisplayID() const {
  std::lock_guard lock(mutex_);
  return main_;
}

int FakeDisplays::addChangeListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listeners_[nextToken_] = std::move(listener);
  return nextToken_++;
}

void FakeDisplays::removeChangeListener(int token) {
  std::lock_guard lock(mutex_);
  listeners_.erase(token);
}

void FakeDisplays::set(const DisplayInfo& info) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(displays_.begin(), displays_.end(), [&](const DisplayInfo& d) { return d.id == info.id; });
  if (it != displays_.end())
    *it = info;
  else
    displays_.push_back(info);
  if (main_ == 0) main_ = info.id;
}

void FakeDisplays::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  displays_.erase(
      std::remove_if(displays_.begin(), displays_.end(), [&](const DisplayInfo& d) { return d.id == id; }),
      displays_.end());
}

void FakeDisplays::setMain(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  main_ = id;
}

DisplayInfo FakeDisplays::physical(std::uint32_t id, int width, int height, int x, int y) {
  DisplayInfo d;
  d.id = id;
  d.name = "Display " + std::to_string(id);
  d.active = true;
  d.x = x, d.y = y, d.width = width, d.height = height;
  d.pixelWidth = width, d.pixelHeight = height;
  return d;
}

void FakeDisplays::notifyChange() {
  std::map<int, std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Listeners run from a copy with the mutex free, since std::mutex is not recursive and a
    // listener may query the displays or remove itself.
    listeners = listeners_;
  }
  for (auto& [token, listener] : listeners) listener();
}

int FakeDisplays::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

void FakeDisplays::hideFor(std::uint32_t id, int count) {
  std::lock_guard lock(mutex_);
  hidden_[id] = count;
}

}  // namespace vorlan::platform

#pragma once

#include <map>
#include <mutex>

#include "Platform/Displays.h"

namespace vorlan::platform {

// Displays that a test scripts: online displays in order, their geometry and the main one.
// Thread-safe; notifyChange() calls the listeners on the calling thread.
class FakeDisplays final : public Displays {
 public:
  std::vector<std::uint32_t> onlineDisplayIDs() const override;
  std::optional<DisplayInfo> display(std::uint32_t id) const override;
  std::uint32_t mainDisplayID() const override;
  int addChangeListener(std::function<void()> listener) override;
  void removeChangeListener(int token) override;

  // Adds or replaces a display (kept in insertion order); the first one added becomes main.
  void set(const DisplayInfo& info);
  void remove(std::uint32_t id);
  void setMain(std::uint32_t id);
  // A display of w × h pixels at (x, y), active, scale 1.
  static DisplayInfo physical(std::uint32_t id, int width, int height, int x = 0, int y = 0);
  void notifyChange();
  // Number of display() calls so far, to show when a lookup was retried.
  int lookups() const;
  // display() answers absent for this display until it was asked `count` more times.
  void hideFor(std::uint32_t id, int count);

 private:
  mutable std::mutex mutex_;
  std::vector<DisplayInfo> displays_;
  std::uint32_t main_ = 0;
  std::map<int, std::function<void()>> listeners_;
  int nextToken_ = 1;
  mutable int lookups_ = 0;
  mutable std::map<std::uint32_t, int> hidden_;
};

}  // namespace vorlan::platform

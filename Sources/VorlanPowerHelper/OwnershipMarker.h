#pragma once

namespace vorlan {

// A mark that outlives the process and records that the daemon itself disabled sleep.
// Called only on the daemon's serial loop; create() and remove() throw on failure
// (remove() also when the mark is missing).
class OwnershipMarker {
 public:
  virtual ~OwnershipMarker() = default;
  virtual bool exists() const = 0;
  virtual void create() = 0;
  virtual void remove() = 0;
};

}  // namespace vorlan

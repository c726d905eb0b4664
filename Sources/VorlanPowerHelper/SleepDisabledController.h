#pragma once

#include <cstdint>
#include <set>

#include "VorlanPowerHelper/OwnershipMarker.h"
#include "VorlanPowerHelper/SleepSetting.h"

namespace vorlan {

// Keeps the set of clients that asked for the computer to stay awake with the lid closed,
// disables system sleep while the set is not empty and re-enables it when the last client
// lets go or disappears, when the daemon stops, or at the start of a daemon process after an
// earlier one ended without cleaning up. It only undoes a change it made itself: the marker
// is created before sleep is disabled and removed after sleep is re-enabled, and sleep that
// something else disabled is left alone.
//
// No lock: every call comes from the daemon's one serial loop. Every operation throws the
// first error of a step it does not recover. The setting and the marker outlive the controller.
class SleepDisabledController {
 public:
  using ClientID = uint64_t;

  SleepDisabledController(SleepSetting& setting, OwnershipMarker& marker)
      : setting_(setting), marker_(marker) {}

  // At the start of every daemon process, before any client is accepted.
  void recoverAtStartup();
  // One client's request.
  void setLidClosedAwake(bool awake, ClientID client);
  // A client's connection went away; a client that never asked changes nothing.
  void clientDisconnected(ClientID client);
  // The daemon is being stopped.
  void releaseAll();

  bool isHeld() const { return !enablers_.empty(); }

 private:
  void restore();  // write(false), then remove the marker; either error is thrown

  SleepSetting& setting_;
  OwnershipMarker& marker_;
  std::set<ClientID> enablers_;
};

}  // namespace vorlan

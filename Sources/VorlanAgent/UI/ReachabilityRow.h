#pragma once

#include "VorlanAgent/Model/Reachability.h"
#include "VorlanAgent/UI/SetupRow.h"

namespace vorlan {

class AgentModel;
class GlassButton;
class ProminentButton;
struct ViewContext;

// The keep-reachable state in one row: the mode in its title, the power controller's
// sentence below it, and the one step it needs: "Turn on" (the plugged-in mode) while off,
// "Allow…" while the helper waits for approval.
class ReachabilityRow final : public SetupRow {
  Q_OBJECT
 public:
  explicit ReachabilityRow(ViewContext& context, QWidget* parent = nullptr);
  void refresh(const Reachability& state);

  // "Off", "Only while plugged in", "Always": the names the settings page's picker shows.
  static QString modeName(ReachableMode mode);

 private:
  GlassButton* turnOn_;
  ProminentButton* allow_;
};

}  // namespace vorlan

#pragma once

#include <QWidget>

#include "VorlanAgent/Model/AgentPhase.h"

namespace vorlan {

class GlassButton;
struct ViewContext;

// The row of secondary buttons under the cards of an added computer: "Open in browser" and,
// unless paused (the state card's Resume is the way back then), "Pause".
class SecondaryActions final : public QWidget {
  Q_OBJECT
 public:
  explicit SecondaryActions(ViewContext& context, QWidget* parent = nullptr);
  void refresh(const AgentPhase& phase);

 private:
  GlassButton* browser_;
  GlassButton* pause_;
};

}  // namespace vorlan

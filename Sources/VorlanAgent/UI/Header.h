#pragma once

#include <QWidget>

#include "VorlanAgent/Model/AgentPhase.h"

namespace vorlan {

class AgentModel;
class ElidedLabel;
class StatusDot;
class TextLabel;

// The window's header: the logo, the computer's name (or "Vorlan" before it is added to an
// account) and a line with the status dot, the phase label and the account's address.
class Header final : public QWidget {
  Q_OBJECT
 public:
  explicit Header(QWidget* parent = nullptr);
  void refresh(AgentModel& model, const AgentPhase& phase);

 private:
  ElidedLabel* title_;
  StatusDot* dot_;
  TextLabel* label_;
  TextLabel* separator_;
  ElidedLabel* email_;
};

}  // namespace vorlan

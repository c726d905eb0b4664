#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "VorlanAgent/Model/AgentPhase.h"

class QComboBox;

class QVBoxLayout;

namespace vorlan {

class AgentModel;
class BrandButton;
class ElidedLabel;
class GlassButton;
class GlassCard;
class TextLabel;
class ToggleSwitch;
struct ViewContext;

// The settings page the window shows in place of its cards: who this computer is and its
// state, open at login, the updater's state with a manual check or download, and for an
// added computer the keep-reachable mode and the account actions, removing and reporting
// each behind a confirmation with a Cancel. It keeps only whether a confirmation is open;
// everything else is read from the model and the updater on refresh().
class SettingsPage final : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPage(ViewContext& context, QWidget* parent = nullptr);
  ~SettingsPage() override;
  void refresh(const AgentPhase& phase);

  // The confirmation on screen, if any.
  QMessageBox* confirmation() const { return confirmation_; }
  bool confirmRemoval() const { return confirmation_ && confirmation_->objectName() == "confirmRemoval"; }
  bool confirmReport() const { return confirmation_ && confirmation_->objectName() == "confirmReport"; }

  // "Browsers will no longer be able to reach <name>. You can add it again later."
  static QString removalMessage(const std::string& deviceName);
  // "This Mac will be removed from <account or "its account">, and Vorlan will review that account."
  static QString reportMessage(const std::string& accountEmail);

 private:
  void askRemoval();
  void askReport();
  void refreshUpdates();

  ViewContext& context_;
  ElidedLabel* name_;
  QWidget* accountLine_;
  ElidedLabel* account_;
  ElidedLabel* status_;
  ToggleSwitch* openAtLogin_;
  QWidget* approvalLine_;
  TextLabel* updateTitle_;
  TextLabel* updateSummary_;
  GlassButton* download_;
  GlassButton* check_;
  GlassCard* reachCard_;
  QComboBox* mode_;
  TextLabel* reachSummary_;
  QWidget* closedLidLine_;
  GlassCard* accountCard_;
  QPointer<QMessageBox> confirmation_;
};

}  // namespace vorlan

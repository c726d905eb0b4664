#pragma once

#include <memory>

#include <QObject>

namespace vorlan {

class AgentModel;

// The agent's entry: the Qt application, the one model, the window "main" and the tray item.
class VorlanApp final : public QObject {
  Q_OBJECT
 public:
  VorlanApp();
  ~VorlanApp() override;
  int run();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vorlan

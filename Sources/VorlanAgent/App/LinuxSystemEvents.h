#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <vector>

#include "VorlanAgent/Model/AgentServices.h"

namespace vorlan {

// Application quit, SIGTERM (through a self-pipe, so the handler runs on the main thread),
// and logind's PrepareForSleep for sleep and wake. Without a system bus or logind, sleep and
// wake are never reported; that is logged once.
class LinuxSystemEvents final : public QObject, public SystemEvents {
  Q_OBJECT
 public:
  explicit LinuxSystemEvents(QObject* parent = nullptr);
  ~LinuxSystemEvents() override;

  void onWillTerminate(std::function<void()> handler) override;
  void onTerminationSignal(std::function<void()> handler) override;
  void onWillSleep(std::function<void()> handler) override;
  void onDidWake(std::function<void()> handler) override;
  void requestTerminate() override;

 private slots:
  void prepareForSleep(bool sleeping);

 private:
  std::vector<std::function<void()>> terminate_, signal_, sleep_, wake_;
  QSocketNotifier* signalNotifier_ = nullptr;
};

}  // namespace vorlan

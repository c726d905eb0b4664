#pragma once

#include <QObject>
#include <QThread>

#include "VorlanCore/Executor.h"

namespace vorlan {

// The main thread's Qt event loop as an Executor. post() and postAfter() are safe from any
// thread; work runs on the thread that owns the executor (the GUI thread).
class QtExecutor final : public QObject, public Executor {
  Q_OBJECT
 public:
  explicit QtExecutor(QObject* parent = nullptr);
  void post(std::function<void()> work) override;
  TaskHandle postAfter(Duration delay, std::function<void()> work) override;
  TaskHandle repeat(Duration interval, std::function<void()> work) override;
  bool isCurrent() const override { return QThread::currentThread() == thread(); }
};

}  // namespace vorlan

#pragma once

#include <memory>

#include "Platform/FileChooser.h"

class QFileDialog;

namespace vorlan::platform {

// A Qt file dialog (Qt's own widgets, so it works under any window manager), shown without
// blocking: one existing file, no folders. Needs a QApplication; main thread only.
class QtFileChooser final : public FileChooser {
 public:
  QtFileChooser();
  ~QtFileChooser() override;
  void open(const Texts& texts, Completion completion) override;
  void cancel() override;

  // The open dialog, for tests that drive it as a user would; null when none is open.
  QFileDialog* dialog() const;

 private:
  struct Open;
  std::unique_ptr<Open> open_;
};

}  // namespace vorlan::platform

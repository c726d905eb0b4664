#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorlan::platform {

// A window in which the local user picks one existing regular file (no folders). Main
// thread only. open() returns at once; the window stays up until the user confirms or
// dismisses it, or cancel() closes it.
class FileChooser {
 public:
  struct Texts {
    std::string title;    // the window's title
    std::string message;  // one sentence shown above the file list
    std::string prompt;   // the confirming button
  };
  // The chosen file, or absent when the user dismissed the window.
  using Completion = std::function<void(std::optional<std::filesystem::path>)>;

  virtual ~FileChooser() = default;
  // Shows a chooser; one already open is closed first without calling its completion. The
  // completion runs once, on the main thread, when the user ends the choice.
  virtual void open(const Texts& texts, Completion completion) = 0;
  // Closes an open chooser without calling its completion. Nothing when none is open.
  virtual void cancel() = 0;
};

}  // namespace vorlan::platform

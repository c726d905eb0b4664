#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/LoginItem.h"

namespace vorlan::platform {

// The login item as an XDG autostart entry: "vorlan-agent.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart without it), which the desktop reads at
// login to start the program its Exec line names. Adding writes the entry whole through a
// temporary file and a rename, so an existing entry is never left half written; removing
// deletes it. The status is read from the file each time: a missing entry, or one the user
// turned off (Hidden=true, X-GNOME-Autostart-enabled=false), is not registered; one whose
// program no longer exists is not found.
class XdgAutostartEntry final : public LoginItem {
 public:
  XdgAutostartEntry(std::filesystem::path directory, std::string executable);
  // The current user's autostart folder, for the given program.
  static std::filesystem::path userDirectory();

  Status status() override;
  std::optional<std::string> add() override;
  std::optional<std::string> remove() override;

  const std::filesystem::path& file() const { return file_; }

  // The entry's text for a program; none when the path cannot be written into an Exec line
  // (a control character such as a newline).
  static std::optional<std::string> entryText(const std::string& executable);
  // The program an entry's Exec line starts, or none when there is no readable Exec line.
  static std::optional<std::string> programOf(const std::string& entryText);

 private:
  std::filesystem::path directory_;
  std::filesystem::path file_;
  std::string executable_;
};

}  // namespace vorlan::platform

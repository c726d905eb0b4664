#include "LinkControl.h"

#include <sstream>
#include <vector>

namespace vorlan {

namespace {

nlohmann::json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

nlohmann::json current(LinkEmulator& emulator) {
  return {{"ok", true},
          {"up", emulator.settings(LinkEmulator::Direction::up).toJson()},
          {"down", emulator.settings(LinkEmulator::Direction::down).toJson()}};
}

}  // namespace

nlohmann::json handleLinkCommand(LinkEmulator& emulator, const std::string& line) {
  std::istringstream in(line);
  std::string command, which;
  in >> command;
  if (command == "get") return current(emulator);
  if (command == "stats") {
    auto reply = emulator.statistics();
    reply["ok"] = true;
    return reply;
  }
  if (command == "history") {
    in >> which;
    if (which != "up" && which != "down") return failure("\"history\" needs up or down");
    long long since = 0;
    if (!(in >> since)) since = 0;
    auto reply =
        emulator.history(which == "up" ? LinkEmulator::Direction::up : LinkEmulator::Direction::down, since);
    reply["ok"] = true;
    return reply;
  }
  if (command != "set" && command != "reset") return failure("unknown command \"" + command + "\"");
  in >> which;
  std::vector<LinkEmulator::Direction> directions;
  if (which == "up" || which == "both") directions.push_back(LinkEmulator::Direction::up);
  if (which == "down" || which == "both") directions.push_back(LinkEmulator::Direction::down);
  if (directions.empty()) return failure("\"" + command + "\" needs up, down or both");
  std::string words;
  std::getline(in, words);
  if (command == "reset" && words.find_first_not_of(" \t\r") != std::string::npos)
    return failure("\"reset\" takes no settings");
  // Every direction is checked before any changes.
  std::vector<LinkSettings> changed;
  for (auto d : directions) {
    LinkSettings s = command == "reset" ? LinkSettings{} : emulator.settings(d);
    std::string error;
    if (!applyLinkSettings(words, s, error)) return failure(error);
    changed.push_back(s);
  }
  for (size_t i = 0; i < directions.size(); ++i) emulator.setSettings(directions[i], changed[i]);
  return current(emulator);
}

}  // namespace vorlan

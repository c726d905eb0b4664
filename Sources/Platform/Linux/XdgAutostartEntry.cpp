/*
 * Writes, reads back and deletes one desktop-entry file, whose presence and contents are the whole
 * registration state. The text is built by two layers of escaping and parsed by undoing them in
 * reverse, so the writing and reading halves must change together. Status re-parses the file on
 * every call, which lets edits made by other programs show up at once. Failures come back as text
 * or as a status value.
 */
#include "Platform/Linux/XdgAutostartEntry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "VorlanCore/AtomicFile.h"

namespace vorlan::platform {

namespace {

// Carriage returns count as blanks, so a file with CRLF line ends parses like any other.
std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Undoes the escapes of a desktop-entry string value.
std::string unescapeValue(const std::string& v) {
  // An unlisted escape yields the character itself, which is how a doubled backslash becomes one;
  // a lone backslash at the very end is kept.
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// The keys of the [Desktop Entry] group, values unescaped.
std::optional<std::string> valueOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inGroup = false;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!inGroup || eq == std::string::npos) continue;
    // Trimming comes before unescaping, so a leading \s survives as a real space. A repeated key
    // overwrites the earlier match: the last one wins.
    if (trim(line.substr(0, eq)) == key) found = unescapeValue(trim(line.substr(eq + 1)));
  }
  return found;
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

// file_ is built from the member, not the moved-from parameter, and so relies on directory_ being
// declared first.
XdgAutostartEntry::XdgAutostartEntry(std::filesystem::path directory, std::string executable)
    : directory_(std::move(directory)),
      file_(directory_ / "vorlan-agent.desktop"),
      executable_(std::move(executable)) {}

std::filesystem::path XdgAutostartEntry::userDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME.
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".config" / "autostart";
}

std::optional<std::string> XdgAutostartEntry::entryText(const std::string& executable) {
  // The Exec line holds the path as one quoted argument: inside the quotes ", `, $ and \ take
  // a backslash, a % is doubled (it would start a field code), and the whole value then has
  // its backslashes doubled as every desktop-entry string does.
  std::string arg = "\"";
  // The unsigned type matters: as signed chars, UTF-8 bytes above 0x7f would be negative and be
  // rejected as control characters.
  for (unsigned char c : executable) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += char(c);
  }
  arg += '"';
  std::string value;
  // For /opt/a$b the first pass gives "/opt/a\$b" and this one "/opt/a\\$b".
  for (char c : arg) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorlan\n"
         "Comment=Lets browsers signed in to your account reach this computer\n"
         "Exec=" +
         value +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> XdgAutostartEntry::programOf(const std::string& entryText) {
  auto exec = valueOf(entryText, "Exec");
  if (!exec) return std::nullopt;
  const std::string& e = *exec;
  std::string out;
  size_t i = e.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  if (e[i] == '"') {
    for (++i; i < e.size() && e[i] != '"'; ++i) {
      // Stepping over the backslash keeps an escaped quote from ending the loop.
      if (e[i] == '\\' && i + 1 < e.size()) ++i;
      out += e[i];
    }
    if (i == e.size()) return std::nullopt;  // no closing quote
  } else {
    for (; i < e.size() && e[i] != ' ' && e[i] != '\t'; ++i) out += e[i];
  }
  std::string program;
  // Collapses each %% to one %, so a%%b gives a%b; a single % stays as it is.
  for (size_t k = 0; k < out.size(); ++k) {
    program += out[k];
    if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
  }
  return program.empty() ? std::nullopt : std::optional(program);
}

LoginItem::Status XdgAutostartEntry::status() {
  std::ifstream in(file_);
  if (!in) return Status::notRegistered;
  std::stringstream text;
  text << in.rdbuf();
  const std::string entry = text.str();
  // An absent key equals neither string, so an entry lacking both counts as switched on.
  if (valueOf(entry, "Hidden") == "true" || valueOf(entry, "X-GNOME-Autostart-enabled") == "false")
    return Status::notRegistered;
  auto program = programOf(entry);
  if (!program) return Status::notFound;
  if (program->find('/') == std::string::npos) return Status::enabled;  // found on PATH at login
  // A file that exists but may not be executed also gives notFound.
  return ::access(program->c_str(), X_OK) == 0 ? Status::enabled : Status::notFound;
}

std::optional<std::string> XdgAutostartEntry::add() {
  // Checked before the disk is touched, so a rejected path creates no folder.
  auto text = entryText(executable_);
  if (!text) return "the program's path cannot be written into an autostart entry";
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) return ec.message();
  if (auto error = writeFileAtomically(file_, *text, 0644)) return error.message();
  return std::nullopt;
}

std::optional<std::string> XdgAutostartEntry::remove() {
  // An entry already gone counts as removed, so repeated calls succeed.
  if (::unlink(file_.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return errnoText();
}

}  // namespace vorlan::platform

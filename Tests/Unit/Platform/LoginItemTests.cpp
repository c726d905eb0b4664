#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Linux/ProcessRelauncher.h"
#include "Platform/Linux/XdgAutostartEntry.h"

using namespace vorlan::platform;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vorlan-login-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text, bool executable = false) {
  std::ofstream(p) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

// Any path comes back from the entry's Exec line exactly as written.
TEST(XdgAutostartEntry, ExecLineKeepsEveryPath) {
  for (std::string path : {"/usr/bin/vorlan", "/opt/My Apps/Vorlan Agent", "/home/a\"b/$HOME/`x`/c\\d",
                           "/tmp/100% sure/agent", "/tmp/ünïcode/agent", "/tmp/semi;colon&amp|pipe"}) {
    SCOPED_TRACE(path);
    auto text = XdgAutostartEntry::entryText(path);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("[Desktop Entry]\nType=Application\nName=Vorlan\n"), std::string::npos);
    EXPECT_EQ(XdgAutostartEntry::programOf(*text), path);
  }
  // A path that cannot be one line of an entry is refused, not written.
  EXPECT_FALSE(XdgAutostartEntry::entryText("/tmp/new\nline"));
  EXPECT_FALSE(XdgAutostartEntry::entryText(std::string("/tmp/tab\there")));
}

TEST(XdgAutostartEntry, StatusIsReadFromTheFile) {
  TempDir dir;
  const fs::path program = dir.path / "agent program";
  write(program, "#!/bin/sh\n", true);
  const auto exec = "Exec=\"" + program.string() + "\"\n";
  struct Row {
    const char* what;
    std::optional<std::string> text;  // none: no file
    LoginItem::Status status;
  };
  const std::vector<Row> table = {
      {"no entry", std::nullopt, LoginItem::Status::notRegistered},
      {"ours", XdgAutostartEntry::entryText(program.string()), LoginItem::Status::enabled},
      {"hidden by the user", "[Desktop Entry]\nType=Application\n" + exec + "Hidden=true\n",
       LoginItem::Status::notRegistered},
      {"turned off in the session settings", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n",
       LoginItem::Status::notRegistered},
      {"program gone", XdgAutostartEntry::entryText((dir.path / "gone").string()),
       LoginItem::Status::notFound},
      {"no Exec line", std::string("[Desktop Entry]\nType=Application\n"), LoginItem::Status::notFound},
      {"Exec in another group", "[Desktop Action x]\n" + exec, LoginItem::Status::notFound},
      {"a program on PATH", std::string("[Desktop Entry]\nExec=vorlan-agent --x\n"),
       LoginItem::Status::enabled},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    XdgAutostartEntry entry(dir.path / "autostart", program.string());
    std::error_code ec;
    fs::remove(entry.file(), ec);
    if (row.text) {
      fs::create_directories(entry.file().parent_path());
      write(entry.file(), *row.text);
    }
    EXPECT_EQ(entry.status(), row.status);
  }
}

TEST(XdgAutostartEntry, AddWritesWholeAndRemoveDeletes) {
  TempDir dir;
  const fs::path program = dir.path / "Vorlan Agent";
  write(program, "#!/bin/sh\n", true);
  XdgAutostartEntry entry(dir.path / "config" / "autostart", program.string());
  EXPECT_EQ(entry.status(), LoginItem::Status::notRegistered);
  EXPECT_EQ(entry.remove(), std::nullopt);  // nothing to remove is no failure

  EXPECT_EQ(entry.add(), std::nullopt);
  EXPECT_EQ(entry.status(), LoginItem::Status::enabled);
  EXPECT_EQ(read(entry.file()), *XdgAutostartEntry::entryText(program.string()));
  // A user's disabled copy is replaced by ours; only the entry is left in the folder.
  write(entry.file(), "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(entry.add(), std::nullopt);
  EXPECT_EQ(entry.status(), LoginItem::Status::enabled);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.file().parent_path()), fs::directory_iterator()), 1);

  EXPECT_EQ(entry.remove(), std::nullopt);
  EXPECT_FALSE(fs::exists(entry.file()));
  EXPECT_EQ(entry.status(), LoginItem::Status::notRegistered);
}

TEST(XdgAutostartEntry, FailuresAreReportedAndLeaveNothingBehind) {
  // Read-only folders do not stop root; a file in the folder's place fails for everyone.
  TempDir dir;
  // The autostart folder cannot be made: a plain file stands where it should be.
  write(dir.path / "autostart", "not a folder");
  XdgAutostartEntry blocked(dir.path / "autostart", "/usr/bin/vorlan");
  auto error = blocked.add();
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(read(dir.path / "autostart"), "not a folder");
  EXPECT_EQ(blocked.status(), LoginItem::Status::notRegistered);

  // A path that cannot be written into the entry: an error, and no file.
  XdgAutostartEntry bad(dir.path / "ok", "/tmp/new\nline");
  ASSERT_TRUE(bad.add());
  EXPECT_FALSE(fs::exists(bad.file()));

  // An entry that cannot be removed (a folder in its place) stays and is reported.
  XdgAutostartEntry stuck(dir.path / "stuck", "/usr/bin/vorlan");
  fs::create_directories(stuck.file() / "inside");
  EXPECT_TRUE(stuck.remove());
  EXPECT_TRUE(fs::exists(stuck.file()));
}

// The relaunch waits for the process to end, then starts the program given as its own
// argument, whatever characters its path holds.
TEST(ProcessRelauncher, StartsTheProgramOnceTheProcessHasGone) {
  auto cmd = ProcessRelauncher::command(4242, "/opt/a b/$(rm -rf x)/agent");
  ASSERT_EQ(cmd.size(), 4u);
  EXPECT_EQ(cmd[0], "/bin/sh");
  EXPECT_EQ(cmd[1], "-c");
  EXPECT_EQ(cmd[2], "while kill -0 4242 2>/dev/null; do sleep 0.2; done; exec \"$0\"");
  EXPECT_EQ(cmd[3], "/opt/a b/$(rm -rf x)/agent");

  TempDir dir;
  const fs::path marker = dir.path / "started";
  const fs::path program = dir.path / "my \"agent\" $HOME";
  write(program, "#!/bin/sh\necho started > '" + marker.string() + "'\n", true);
  // A process that lives for a moment stands in for the agent.
  pid_t waiting = ::fork();
  if (waiting == 0) {
    ::usleep(600 * 1000);
    ::_exit(0);
  }
  auto args = ProcessRelauncher::command(waiting, program.string());
  pid_t shell = ::fork();
  if (shell == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::usleep(300 * 1000);
  EXPECT_FALSE(fs::exists(marker)) << "started before the process ended";
  int status = 0;
  ::waitpid(waiting, &status, 0);
  ::waitpid(shell, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(marker), "started\n");
}

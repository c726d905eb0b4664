// The clipboard through Qt against a real X server, with a plain X client on the other side.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <atomic>
#include <cstdlib>
#include <future>

#include "Platform/Linux/QtClipboard.h"
#include "VorlanAgent/Session/InputController.h"
#include "VorlanCore/ManualExecutor.h"

// X headers last: their macros (None, Status, Bool) would break the headers above.
#include "Tests/Integration/Media/X11TestClient.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using testing::X11TestClient;

// Sets up the one Qt application that these tests share and checks QtClipboard against separate X
// connections, which act as the other programs. The application must exist before a QtClipboard is
// made, and it keeps references to argc and argv, which is why they are static. Qt answers
// requests for its selection, and hears of new owners, only while its event loop runs on the
// test's thread. So readAsAnotherClient runs on a second thread while pumpUntil drives Qt, and
// OtherClipboardOwner serves its text from a thread of its own.
QGuiApplication& application() {
  static int argc = 1;
  static char name[] = "test_clipboard_x11";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

// Runs Qt's event loop until the condition holds or the time is up.
template <class F>
bool pumpUntil(F condition, std::chrono::milliseconds timeout = 5s) {
  // The condition is tested before the deadline, so it runs at least once. A condition that is
  // always false turns this into a fixed time for Qt to handle late events.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

// Asks the CLIPBOARD owner for UTF-8 text, as any other application would.
std::optional<std::string> readAsAnotherClient() {
  // A separate connection makes this a different X client from Qt. Calling it on the thread that
  // runs Qt's events would block the very loop that has to answer, until the 5 s are up.
  X11TestClient c;
  Display* d = c.display();
  // The window is never mapped; it only gives the owner a place to store the converted text.
  Window w = XCreateSimpleWindow(d, c.root(), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom property = XInternAtom(d, "VORLAN_TEST_PASTE", False);
  // The owner writes the text into the property and then sends SelectionNotify, so the property
  // may be read only after that event.
  XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
  XFlush(d);
  auto notify = c.waitUntil(
      [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }, 5s);
  // A property of None means that there is no owner or that it refused the conversion. A timeout
  // also ends here.
  if (!notify || notify->xselection.property == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so up to 4 MiB are read. True deletes the property once it has
  // been read in full.
  XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                     &data);
  std::optional<std::string> text;
  // With format 8, items is the number of bytes. Passing it keeps the text whole even if it
  // contains a zero byte.
  if (data && format == 8) text = std::string(reinterpret_cast<char*>(data), items);
  if (data) XFree(data);
  return text;
}

// Owns CLIPBOARD with a text and answers requests for it until stopped.
class OtherClipboardOwner {
 public:
  // Returns only once the server has the new owner, so a test can rely on the ownership from the
  // next line on.
  explicit OtherClipboardOwner(std::string text) : text_(std::move(text)) {
    thread_ = std::thread([this] { serve(); });
    while (!owning_) std::this_thread::sleep_for(1ms);
  }
  // The serving loop looks at stop_ after each wait of at most 20 ms, so the join is short.
  ~OtherClipboardOwner() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    X11TestClient c;
    Display* d = c.display();
    Window w = XCreateSimpleWindow(d, c.root(), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom targets = XInternAtom(d, "TARGETS", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    // Waits for the server to process the ownership request; setting owning_ before that could let
    // the test run ahead of it.
    XSync(d, False);
    owning_ = true;
    while (!stop_) {
      // The short limit is there so that stop_ is noticed when nobody asks for the text.
      auto e = c.waitUntil([](const XEvent& ev) { return ev.type == SelectionRequest; }, 20ms);
      if (!e) continue;
      const XSelectionRequestEvent& r = e->xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = r.requestor, reply.selection = r.selection, reply.target = r.target,
      reply.time = r.time;
      // Older requestors may send no property; by convention the target's name is used as the
      // property then.
      reply.property = r.property ? r.property : r.target;
      // Requestors ask for TARGETS first to learn which formats they can get. Format 32 data is
      // passed to Xlib as an array of longs, which is what Atom is.
      if (r.target == targets) {
        Atom list[] = {targets, utf8};
        XChangeProperty(d, r.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
      } else if (r.target == utf8) {
        XChangeProperty(d, r.requestor, reply.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
      } else {
        // Tells the requestor that this format is not available, so it does not wait in vain.
        reply.property = None;
      }
      // With an empty event mask the server delivers the event to the client that created the
      // requestor window.
      XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    }
  }
  std::string text_;
  std::atomic<bool> owning_{false}, stop_{false};
  // Started in the constructor's body, when text_ and both flags already exist for serve to use.
  std::thread thread_;
};

class QtClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    clipboard = std::make_shared<platform::QtClipboard>();
  }
  std::shared_ptr<platform::QtClipboard> clipboard;
};

TEST_F(QtClipboardX11, TextSetHereIsReadByAnotherClient) {
  const std::string text = "Grüße ✓ from the viewer";
  const auto before = clipboard->changeCount();
  clipboard->setText(text);
  const auto afterWrite = clipboard->changeCount();
  EXPECT_GT(afterWrite, before) << "the counter moves with our own write";
  // The reader needs its own thread because Qt has to answer it from this one, inside pumpUntil.
  auto reading = std::async(std::launch::async, readAsAnotherClient);
  ASSERT_TRUE(pumpUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(reading.get(), text);
  // Gives Qt time to report the change of owner that the write itself caused; that report must not
  // move the counter again.
  pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(clipboard->changeCount(), afterWrite) << "our own write is not counted again later";
}

TEST_F(QtClipboardX11, TextCopiedElsewhereIsReadAndCounted) {
  const auto before = clipboard->changeCount();
  OtherClipboardOwner owner("copied in another application");
  ASSERT_TRUE(pumpUntil([&] { return clipboard->changeCount() > before; })) << "the new owner is noticed";
  EXPECT_EQ(clipboard->text(), "copied in another application");
}

TEST_F(QtClipboardX11, ALateNoticeAboutAnEarlierOwnerIsNotAChange) {
  {
    // The owner lives only in this block, so its thread has ended before the write below.
    OtherClipboardOwner owner("earlier");
    ASSERT_TRUE(pumpUntil([&] { return clipboard->text() == "earlier"; }));
  }
  // The earlier owner is gone; Qt hears of it only when its events are read, after our write.
  clipboard->setText("ours");
  const auto afterWrite = clipboard->changeCount();
  // The late notices are handled here, and the counter must stay where our write left it.
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(clipboard->changeCount(), afterWrite);
  auto reading = std::async(std::launch::async, readAsAnotherClient);
  ASSERT_TRUE(pumpUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(reading.get(), "ours");
  EXPECT_EQ(clipboard->text(), "ours") << "and so do we";
}

TEST_F(QtClipboardX11, TheControllerWritesAndNoticesTheClipboard) {
  ManualExecutor main;
  InputController::Dependencies deps;
  deps.permissionCheck = [] { return true; };
  deps.clipboard = clipboard;
  deps.mainQueue = &main;
  auto input = std::make_shared<InputController>(deps, std::nullopt);
  input->handle({{"type", "clipboard"}, {"text", "from the browser"}});
  // The executor holds queued work until told to run it, so what the controller posted is carried
  // out here, on Qt's thread.
  main.runPending();
  auto reading = std::async(std::launch::async, readAsAnotherClient);
  ASSERT_TRUE(pumpUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(reading.get(), "from the browser");
  pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(input->takeClipboardChange(), std::nullopt) << "the viewer's own text is not announced back";

  {
    OtherClipboardOwner owner("copied on this machine");
    std::optional<std::string> change;
    // The change is kept in an outer variable, so the value taken in the successful round is the
    // one compared, with no second call.
    ASSERT_TRUE(pumpUntil([&] {
      change = input->takeClipboardChange();
      return change.has_value();
    }));
    EXPECT_EQ(change, "copied on this machine");
  }
}

}  // namespace
}  // namespace vorlan

/*
 * Lets a test drive a controller one step at a time: it passes in a message or frame, waits until
 * the work is done, then looks at the answers and at the disk. Both sender callbacks record under
 * one mutex, which the reading helpers take too, so the worker can send while a test reads. The
 * static builders make the upload messages, leaving the fields that tests falsify as free JSON
 * values.
 */
#pragma once

// A file-transfer controller over a temporary transfer folder, a recording sender and a
// fake chooser; the main queue is a manual executor and flush() waits for the worker.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Fake/FakeFileChooser.h"
#include "VorlanAgent/Session/FileTransferController.h"
#include "VorlanCore/Base64.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan::testing {

struct TransferFixture {
  std::filesystem::path root;
  // Where the controller is expected to save. Nothing here creates it, so a test that needs
  // something in it beforehand makes it first.
  std::filesystem::path folder;
  ManualExecutor main;
  std::shared_ptr<platform::FakeFileChooser> chooser = std::make_shared<platform::FakeFileChooser>();
  std::mutex mutex;
  std::vector<json::Value> messages;
  std::vector<std::vector<std::uint8_t>> frames;
  // While false, both senders return false and record nothing.
  bool channelOpen = true;
  int bringsToFront = 0;
  std::shared_ptr<FileTransferController> controller;

  explicit TransferFixture(bool namedPartFiles = false, bool withBinarySender = true) {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/vorlan-transfer-XXXXXX";
    root = ::mkdtemp(pattern);
    folder = root / "Downloads" / "Vorlan Transfers";
    FileTransferController::Dependencies d;
    d.sendMessage = [this](const json::Value& m) {
      std::lock_guard lock(mutex);
      if (!channelOpen) return false;
      messages.push_back(m);
      return true;
    };
    if (withBinarySender) {
      d.sendBinary = [this](const std::vector<std::uint8_t>& frame) {
        std::lock_guard lock(mutex);
        if (!channelOpen) return false;
        frames.push_back(frame);
        return true;
      };
    }
    d.downloadsFolder = [this] { return std::optional(root / "Downloads"); };
    d.chooser = chooser;
    d.bringToFront = [this] { ++bringsToFront; };
    d.mainQueue = &main;
    d.namedPartFiles = namedPartFiles;
    controller = FileTransferController::create(std::move(d));
  }
  ~TransferFixture() {
    // The callbacks point into this fixture and the controller works in the folder, so it is let
    // go before either disappears.
    controller.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  void send(const json::Value& m) {
    controller->handle(m);
    // Runs what handle() queued for the main thread before waiting, so worker jobs started from
    // there are waited for too. Anything the worker posts back to main stays queued until the next
    // runPending().
    main.runPending();
    controller->flush();
  }
  void sendFrame(const std::vector<std::uint8_t>& frame) {
    controller->handleBinary(frame);
    controller->flush();
  }
  std::vector<json::Value> sent() {
    std::lock_guard lock(mutex);
    return messages;
  }
  // Empties the messages so that the next check sees new ones only; frames are left alone.
  std::vector<json::Value> take() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }
  json::Value last() {
    std::lock_guard lock(mutex);
    return messages.empty() ? json::Value() : messages.back();
  }
  // The folder's entries, names only, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception, so
    // "nothing was written" can be checked before the folder exists.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(folder, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A missing file reads as an empty string, just like an empty one.
  std::string read(const std::string& name) const {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes beside the transfer folder, not into it, so files() doesn't list these.
  std::filesystem::path writeFile(const std::string& name, const std::string& content) const {
    auto path = root / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static json::Value offer(const std::string& id, json::Value name, json::Value size) {
    return {{"type", "file-offer"}, {"id", id}, {"name", std::move(name)}, {"size", std::move(size)}};
  }
  static json::Value chunk(const std::string& id, json::Value index, const std::string& data) {
    return {{"type", "file-chunk"},
            {"id", id},
            {"index", std::move(index)},
            {"data", base64::encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())}};
  }
  static json::Value complete(const std::string& id) { return {{"type", "file-complete"}, {"id", id}}; }
};

inline constexpr const char* kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline constexpr const char* kOtherId = "9b2d5c1a-77aa-4c1e-8f00-123456789abc";

}  // namespace vorlan::testing

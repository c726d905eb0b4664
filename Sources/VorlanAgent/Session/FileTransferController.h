#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileChooser.h"
#include "VorlanCore/Executor.h"
#include "VorlanCore/Json.h"
#include "VorlanCore/WorkerQueue.h"

namespace vorlan {

// File transfers of one session on the files channel: at most one upload from the viewer
// into the transfer folder and one download of a file the local user chooses. Every
// transfer step, file I/O included, runs on one worker thread ("com.vorlan.file-transfer");
// the entry points only post work there and return, so the main thread never waits for a
// disk. The file chooser lives on the main thread. Held by shared_ptr; posted work holds it
// weakly. Failures are reported to the viewer as "file-error" with a sentence; nothing throws.
//
// Uploads are written to a file without a name in the folder (or, where the file system
// cannot make those, to a hidden ".<UUID>.part" file) and linked into place under a free
// name only when complete, so an interrupted upload leaves nothing behind and an existing
// file is never replaced.
class FileTransferController : public std::enable_shared_from_this<FileTransferController> {
 public:
  static constexpr std::int64_t kMaxFileBytes = 104'857'600;
  static constexpr std::size_t kMaxTextChunkBytes = 24'576;
  static constexpr std::size_t kMaxBinaryChunkBytes = 65'536;
  static constexpr std::size_t kFrameHeaderBytes = 24;
  static constexpr std::size_t kMaxNameCharacters = 180;
  static constexpr int kDownloadWindow = 8;
  static constexpr const char* kFolderName = "Vorlan Transfers";

  struct Dependencies {
    // Send one JSON message / one binary frame on the files channel; false when it did not
    // go out. Called on the worker (and sendMessage on the main thread for the chooser's
    // dismissal). sendBinary may be empty: downloads then use JSON chunks.
    std::function<bool(const json::Value&)> sendMessage;
    std::function<bool(const std::vector<std::uint8_t>&)> sendBinary;
    // The upload folder to use instead of the downloads folder's "Vorlan Transfers".
    std::optional<std::filesystem::path> directoryOverride;
    // The user's downloads folder; absent (or no function) when there is none.
    std::function<std::optional<std::filesystem::path>()> downloadsFolder;
    // The chooser for downloads and what brings the agent's window to the front.
    std::shared_ptr<platform::FileChooser> chooser;
    std::function<void()> bringToFront;
    Executor* mainQueue = nullptr;
    // Always use named part files (file systems without unnamed files; tests).
    bool namedPartFiles = false;
  };

  static std::shared_ptr<FileTransferController> create(Dependencies dependencies);
  ~FileTransferController();
  FileTransferController(const FileTransferController&) = delete;
  FileTransferController& operator=(const FileTransferController&) = delete;

  // Entry points; any thread.
  void handle(const json::Value& message);
  void handleBinary(std::vector<std::uint8_t> frame);
  void setBinaryEnabled(bool enabled);
  // The chooser for a download ("file-pick"); its work runs on the main queue.
  void chooseFileForBrowser();
  // Closes an open chooser without a message; its work runs on the main queue.
  void cancelFilePicker();
  // Ends every transfer for good (part file removed, handles closed, nothing sent) and
  // waits until it is done on the worker. Later offers and choices are ignored.
  void cancel();
  // Waits until the work posted so far has run (tests, benchmarks).
  void flush();

  // The binary chunk frame: "KVF1", the id's 16 bytes, the index (big-endian 32 bits), data.
  static std::optional<std::vector<std::uint8_t>> encodeBinaryChunk(const std::string& id, std::int64_t index,
                                                                    const std::uint8_t* data,
                                                                    std::size_t size);
  struct DecodedChunk {
    std::string id;  // upper-case canonical UUID
    std::int64_t index = 0;
    std::vector<std::uint8_t> data;
  };
  static std::optional<DecodedChunk> decodeBinaryChunk(const std::vector<std::uint8_t>& frame);

  // A transfer id: a UUID string (8-4-4-4-12 hex digits, either case), as given.
  static std::optional<std::string> validIdentifier(const json::Value* value);
  // The offer's "size": an integer, or a number truncated toward zero.
  static std::optional<std::int64_t> integer(const json::Value* value);
  // The name a file is saved or offered under: last path component, separators to "-", NUL
  // removed, white space trimmed, at most 180 characters; absent when nothing usable is left.
  static std::optional<std::string> safeFilename(std::string_view name);
  // The first free name for `filename` in a folder: the name, else "base 2.ext", "base 3.ext", ….
  static std::string uniqueName(const std::string& filename,
                                const std::function<bool(const std::string&)>& taken);
  // A new random UUID, upper case.
  static std::string newUUID();

 private:
  explicit FileTransferController(Dependencies dependencies);

  struct IncomingTransfer;
  struct OutgoingTransfer;

  template <class F>
  void onQueue(F work);

  // Worker only.
  void route(const json::Value& message);
  void acceptIncoming(const json::Value& message);
  void receiveChunk(const json::Value& message);
  void receiveBinaryChunk(const DecodedChunk& chunk);
  void writeChunk(std::int64_t index, const std::vector<std::uint8_t>& data);
  void finishIncoming(const json::Value& message);
  void failIncoming(const std::string& reason);
  void dropIncoming();
  void reject(const std::optional<std::string>& id, const std::string& reason);
  void cancelTransfer(const json::Value& message);
  void closeAll();
  int openTransferDirectory(std::string& error);
  void prepareOutgoing(const std::filesystem::path& path);
  void startOutgoing(const json::Value& message);
  void acknowledgeOutgoing(const json::Value& message);
  void finishOutgoing(const json::Value& message);
  void pumpOutgoing();
  void failOutgoing(const std::string& reason);
  void dropOutgoing();
  bool send(const json::Value& message);

  Dependencies deps_;
  WorkerQueue queue_;
  // Worker state.
  std::unique_ptr<IncomingTransfer> incoming_;
  std::unique_ptr<OutgoingTransfer> outgoing_;
  bool binaryEnabled_ = false;
  bool closed_ = false;
  bool sweptPartFiles_ = false;
  // Main-thread state: the chooser's current request; an older one's answer is ignored.
  std::uint64_t pickerGeneration_ = 0;
  bool pickerOpen_ = false;
};

}  // namespace vorlan

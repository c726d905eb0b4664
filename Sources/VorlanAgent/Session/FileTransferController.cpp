/*
 * Carries one upload and one download at a time between the browser and local files, as JSON
 * messages or binary frames. Incoming messages are posted to a worker queue, where route() picks
 * the step, so incoming_ and outgoing_ need no lock; cancel() goes through that queue as well. An
 * upload runs offer, ready, chunks with an ack each, complete, and lands under a free name. A
 * download starts with the file chooser on the main thread, then runs offer, ready, chunks within
 * a window of unacknowledged ones, complete, received. A failure drops the transfer and sends
 * file-error.
 */
#include "VorlanAgent/Session/FileTransferController.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "VorlanCore/Base64.h"
#include "VorlanCore/Log.h"

namespace vorlan {

namespace {

constexpr const char* kOfferRefused =
    "This file can't be sent to this Mac. Choose one file no larger than 100 MB and try again.";
constexpr const char* kFolderFailed =
    "This Mac couldn't save to its Downloads folder. Check that it has free space, then try again.";
constexpr const char* kDamaged = "The upload was damaged on the way to this Mac. Try sending the file again.";
constexpr const char* kSaveFailed =
    "This Mac couldn't save the uploaded file. Check that it has free space, then try again.";
constexpr const char* kEndedEarly = "The upload stopped before the whole file arrived. Try sending it again.";
constexpr const char* kAlreadyDownloading =
    "A file is already downloading from this Mac. Wait for it to finish, then try again.";
constexpr const char* kChooseRegularFile = "Choose a regular file no larger than 100 MB.";
constexpr const char* kReadFailed =
    "This Mac couldn't read the file you chose. Check that it still exists, then try again.";
constexpr const char* kGotSmaller =
    "The file got smaller while it was downloading. Try again once it has stopped changing.";
constexpr const char* kCouldNotKeepUp =
    "The download stopped because the connection couldn't keep up. Try again.";

constexpr const char* kPickerTitle = "Send a file through Vorlan";
constexpr const char* kPickerMessage = "Choose one file to send directly to the connected browser.";
constexpr const char* kPickerPrompt = "Send File";

// Shown to the browser in place of the real path, also when directoryOverride points the files
// elsewhere.
constexpr const char* kDisplayFolder = "~/Downloads/Vorlan Transfers/";
constexpr std::uint8_t kMagic[4] = {'K', 'V', 'F', '1'};
constexpr std::size_t kNameMaxBytes = 255;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a canonical 8-4-4-4-12 UUID string.
std::optional<std::array<std::uint8_t, 16>> uuidBytes(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t byte = 0;
  // Each group between dashes has an even number of digits, so a pair never straddles a dash and i
  // + 1 stays below 36.
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// Writes upper case whatever the source used, with dashes before bytes 4, 6, 8 and 10, which makes
// groups of 8-4-4-4-12 digits. Comparing the result with an identifier from a message must
// therefore ignore case, as receiveBinaryChunk() does.
std::string uuidString(const std::uint8_t* bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Matches the names acceptIncoming() gives to part files: a dot, 36 characters of UUID and
// ".part", 42 in all. The full check keeps the sweep in openTransferDirectory() from deleting a
// user's own file such as ".notes.part".
bool isPartFileName(const char* name) {
  std::string_view n(name);
  if (n.size() != 1 + 36 + 5 || n.front() != '.' || n.substr(37) != ".part") return false;
  return uuidBytes(n.substr(1, 36)).has_value();
}

// One UTF-8 code point starting at `i`; its length in bytes (1 for a stray byte).
std::size_t codePointLength(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 110 means two bytes, 1110 three, 11110 four. Other bytes,
  // and a sequence cut off by the end of the text, count as one byte, so callers move forward on
  // every call.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  // Six bits per following byte: E3 80 80 starts as 3, becomes 0xC0, then 0x3000, the ideographic
  // space.
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool isWhiteSpaceOrNewline(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is repeated. After a failed call errno still holds the cause for the caller,
// though part of the data may be in the file.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string errnoText(int error) { return std::strerror(error); }

// Creates every missing folder of `path` with 0700; existing ones are used as they are.
bool makeFolders(const std::filesystem::path& path, std::string& error) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    error = fmt::format("{}: {}", built.string(), errnoText(errno));
    return false;
  }
  return true;
}

std::string describe(const json::Value& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) return "(null)";
  return logSafe(it->dump(), 80);
}

}  // namespace

// Owns its two descriptors and, while partName is set, the named file on disk; dropIncoming()
// releases them. At most one exists, held in incoming_.
struct FileTransferController::IncomingTransfer {
  std::string id;
  std::string name;
  std::int64_t expectedBytes = 0;
  int folder = -1;                      // the transfer folder, opened
  int handle = -1;                      // the part file, open for writing
  std::optional<std::string> partName;  // a named part file; absent: the file has no name yet
  std::string destination;              // the free name chosen at the offer
  std::int64_t receivedBytes = 0;
  // The one index the next chunk may carry; a gap or a repeat ends the upload.
  std::int64_t nextIndex = 0;
};

// Owns the open file until dropOutgoing() closes it. The object stays after file-complete is sent
// and goes on file-received, a cancel or a failure, so a new download is refused until then.
struct FileTransferController::OutgoingTransfer {
  std::string id;
  std::string name;
  std::int64_t size = 0;
  int handle = -1;
  std::int64_t nextIndex = 0;
  std::int64_t sentBytes = 0;
  // Doubles as the index the next file-ack must carry, since acks are taken in order.
  std::int64_t acknowledgedChunks = 0;
  int inFlightChunks = 0;
  bool reachedEnd = false;
  bool sentComplete = false;
};

// onQueue() uses weak_from_this(), which gives a usable reference only when a shared_ptr owns the
// controller; creating it here sees to that.
std::shared_ptr<FileTransferController> FileTransferController::create(Dependencies dependencies) {
  return std::shared_ptr<FileTransferController>(new FileTransferController(std::move(dependencies)));
}

FileTransferController::FileTransferController(Dependencies dependencies)
    : deps_(std::move(dependencies)), queue_("com.vorlan.file-transfer") {}

FileTransferController::~FileTransferController() {
  // Runs where the last reference went: the worker or the main thread. Posted work holds the
  // controller weakly, so nothing else touches the transfers now.
  closeAll();
}

// A strong reference is held just while an item runs; items that come up after the controller is
// gone are dropped without running.
template <class F>
void FileTransferController::onQueue(F work) {
  queue_.post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

void FileTransferController::handle(const json::Value& message) {
  auto type = json::string(message, "type");
  // A cancel without an id means everything, including an open chooser. That is closed from here
  // and not from the worker, as the chooser is used on the main thread.
  if (type && *type == "file-cancel" && !message.contains("id")) cancelFilePicker();
  onQueue([message](FileTransferController& self) { self.route(message); });
}

void FileTransferController::handleBinary(std::vector<std::uint8_t> frame) {
  // Frames and JSON messages share one queue, so a file-complete that arrives after the last chunk
  // is also handled after it.
  onQueue([frame = std::move(frame)](FileTransferController& self) {
    auto chunk = decodeBinaryChunk(frame);
    if (!chunk) {
      log(fmt::format("Vorlan file upload: malformed binary frame ({} bytes)", frame.size()));
      self.failIncoming(kDamaged);
      return;
    }
    self.receiveBinaryChunk(*chunk);
  });
}

void FileTransferController::setBinaryEnabled(bool enabled) {
  onQueue([enabled](FileTransferController& self) { self.binaryEnabled_ = enabled; });
}

void FileTransferController::cancel() {
  queue_.sync([this] { closeAll(); });
}

void FileTransferController::flush() {
  queue_.sync([] {});
}

void FileTransferController::closeAll() {
  closed_ = true;
  dropIncoming();
  dropOutgoing();
}

bool FileTransferController::send(const json::Value& message) {
  return deps_.sendMessage && deps_.sendMessage(message);
}

void FileTransferController::route(const json::Value& message) {
  auto type = json::string(message, "type");
  if (!type) return;
  const std::string& t = *type;
  if (t == "file-offer") return acceptIncoming(message);
  if (t == "file-chunk") return receiveChunk(message);
  if (t == "file-complete") return finishIncoming(message);
  if (t == "file-ready") return startOutgoing(message);
  if (t == "file-ack") return acknowledgeOutgoing(message);
  if (t == "file-received") return finishOutgoing(message);
  if (t == "file-cancel") return cancelTransfer(message);
}

// ---- Readers and names ----

std::optional<std::string> FileTransferController::validIdentifier(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() >= 65 || !uuidBytes(text)) return std::nullopt;
  return text;
}

std::optional<std::int64_t> FileTransferController::integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    // A fraction is cut off, so 12.9 reads as 12; integralIndex() below refuses it instead.
    double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

namespace {

// An integral JSON number ("index").
std::optional<std::int64_t> integralIndex(const json::Value& message) {
  auto it = message.find("index");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // From 2^53 up a double no longer tells neighbouring integers apart, so such an index is
    // refused; 3.0 reads as 3, and 3.5 as absent.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// Turns a name from the browser or a local path into one plain file name. "docs/ my\file.txt /"
// loses its last slash, then everything up to the remaining one, the backslash becomes a dash and
// the blanks go, leaving "my-file.txt". Returns nothing when the result could not name a file.
std::optional<std::string> FileTransferController::safeFilename(std::string_view name) {
  // 1. The last path component: trailing separators do not count; a name of separators
  // only is "/".
  std::string_view last = name;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (last != "/") {
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  }
  // 2, 3. Separators become "-", NUL characters go.
  std::string cleaned;
  cleaned.reserve(last.size());
  for (char c : last) {
    if (c == '\0') continue;
    cleaned += (c == '/' || c == '\\') ? '-' : c;
  }
  // 4. White space and line breaks trimmed at both ends.
  std::size_t begin = 0, end = cleaned.size();
  while (begin < end) {
    char32_t cp;
    auto n = codePointLength(cleaned, begin, cp);
    if (!isWhiteSpaceOrNewline(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Steps back over continuation bytes, which start with the bits 10, to the first byte of the
    // last character; one byte alone would not show a three-byte space.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(cleaned[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    codePointLength(cleaned, start, cp);
    if (!isWhiteSpaceOrNewline(cp)) break;
    end = start;
  }
  cleaned = cleaned.substr(begin, end - begin);
  // 5. Nothing usable.
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return std::nullopt;
  // 6. At most 180 characters.
  std::size_t at = 0, characters = 0;
  while (at < cleaned.size() && characters < kMaxNameCharacters) {
    char32_t cp;
    at += codePointLength(cleaned, at, cp);
    ++characters;
  }
  cleaned.resize(at);
  return cleaned;
}

// Takes the first free name, counting from 2: "a.txt" becomes "a 2.txt", and "archive.tar.gz"
// becomes "archive.tar 2.gz". The answer may be out of date when it is used, so finishIncoming()
// still places the file without overwriting.
std::string FileTransferController::uniqueName(const std::string& filename,
                                               const std::function<bool(const std::string&)>& taken) {
  if (!taken(filename)) return filename;
  std::string base = filename, ext;
  // A dot at the start or the end does not begin an extension: ".profile" becomes ".profile 2",
  // and "notes." becomes "notes. 2".
  if (auto dot = filename.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < filename.size()) {
    base = filename.substr(0, dot);
    ext = filename.substr(dot + 1);
  }
  for (int n = 2; n <= 10000; ++n) {
    std::string candidate = fmt::format("{} {}", base, n);
    if (!ext.empty()) candidate += "." + ext;
    if (!taken(candidate)) return candidate;
  }
  return newUUID() + "-" + filename;
}

std::string FileTransferController::newUUID() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // the kernel's generator does not fail once seeded
    got += static_cast<std::size_t>(n);
  }
  // The upper four bits become 4, the version of a random UUID, and the top two bits of byte 8
  // become 10, its variant: 0xFF turns into 0x4F here and 0xBF there.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return uuidString(bytes);
}

// ---- The binary frame ----

std::optional<std::vector<std::uint8_t>> FileTransferController::encodeBinaryChunk(const std::string& id,
                                                                                   std::int64_t index,
                                                                                   const std::uint8_t* data,
                                                                                   std::size_t size) {
  // Refuses what the format cannot carry: an identifier that is no UUID, an index beyond 32 bits,
  // or too much data. The frame is 4 bytes of kMagic, 16 of UUID, 4 of index and then the data.
  auto uuid = uuidBytes(id);
  if (!uuid || index < 0 || index > std::int64_t(std::numeric_limits<std::uint32_t>::max()) ||
      size > kMaxBinaryChunkBytes)
    return std::nullopt;
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameHeaderBytes + size);
  frame.insert(frame.end(), kMagic, kMagic + 4);
  frame.insert(frame.end(), uuid->begin(), uuid->end());
  const auto i = static_cast<std::uint32_t>(index);
  // Highest byte first: index 258 gives 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(i >> shift));
  frame.insert(frame.end(), data, data + size);
  return frame;
}

std::optional<FileTransferController::DecodedChunk> FileTransferController::decodeBinaryChunk(
    const std::vector<std::uint8_t>& frame) {
  // The size is tested first, so the fixed positions read below lie inside the frame. A frame with
  // a header and no data is accepted.
  if (frame.size() < kFrameHeaderBytes || frame.size() > kFrameHeaderBytes + kMaxBinaryChunkBytes ||
      std::memcmp(frame.data(), kMagic, 4) != 0)
    return std::nullopt;
  DecodedChunk chunk;
  chunk.id = uuidString(frame.data() + 4);
  chunk.index = (std::int64_t(frame[20]) << 24) | (std::int64_t(frame[21]) << 16) |
                (std::int64_t(frame[22]) << 8) | std::int64_t(frame[23]);
  chunk.data.assign(frame.begin() + kFrameHeaderBytes, frame.end());
  return chunk;
}

// ---- Uploads ----

void FileTransferController::reject(const std::optional<std::string>& id, const std::string& reason) {
  json::Value message{{"type", "file-error"}, {"message", reason}};
  if (id) message["id"] = *id;
  send(message);
}

// Returns a descriptor the caller must close, or -1 with the cause in `error`. Later steps name
// files relative to it, so they stay in this folder even if its path is renamed or replaced
// meanwhile.
int FileTransferController::openTransferDirectory(std::string& error) {
  std::filesystem::path folder;
  if (deps_.directoryOverride) {
    folder = *deps_.directoryOverride;
  } else {
    auto downloads = deps_.downloadsFolder ? deps_.downloadsFolder() : std::nullopt;
    if (!downloads || downloads->empty()) {
      error = "no downloads folder";
      return -1;
    }
    folder = *downloads / kFolderName;
  }
  if (!makeFolders(folder, error)) return -1;
  // The folder itself must not be a symbolic link: files are written only where it says.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("{}: {}", folder.string(), errnoText(errno));
    return -1;
  }
  if (!sweptPartFiles_) {
    // Part files left by an agent that was killed mid-upload.
    sweptPartFiles_ = true;
    // closedir() also closes the descriptor it works on, so it gets a copy and fd stays open for
    // the caller.
    int scan = ::dup(fd);
    if (DIR* dir = scan >= 0 ? ::fdopendir(scan) : nullptr) {
      while (auto* entry = ::readdir(dir))
        if (isPartFileName(entry->d_name)) ::unlinkat(fd, entry->d_name, 0);
      ::closedir(dir);
    } else if (scan >= 0) {
      ::close(scan);
    }
  }
  return fd;
}

void FileTransferController::acceptIncoming(const json::Value& message) {
  if (closed_) return;
  auto idMember = message.find("id");
  auto id = validIdentifier(idMember == message.end() ? nullptr : &*idMember);
  auto nameValue = json::string(message, "name");
  auto sizeMember = message.find("size");
  auto size = integer(sizeMember == message.end() ? nullptr : &*sizeMember);
  auto name = nameValue ? safeFilename(*nameValue) : std::nullopt;
  const bool nameFits = name && name->size() <= kNameMaxBytes;
  // A size of 0 is accepted: no chunk is needed and file-complete may follow at once. An offer
  // during a running upload is refused and leaves that upload as it is.
  if (incoming_ || !id || !size || *size < 0 || *size > kMaxFileBytes || !nameFits) {
    log("Vorlan file upload rejected: invalid id, name, or size " + describe(message, "size"));
    reject(json::string(message, "id"), kOfferRefused);
    return;
  }

  std::string error;
  int folder = openTransferDirectory(error);
  auto transfer = std::make_unique<IncomingTransfer>();
  transfer->id = *id;
  transfer->name = *name;
  transfer->expectedBytes = *size;
  transfer->folder = folder;
  if (folder >= 0) {
    transfer->destination = uniqueName(*name, [folder](const std::string& candidate) {
      struct stat st;
      // An error other than ENOENT counts as taken, so a name that cannot be looked up is not
      // chosen.
      return ::fstatat(folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    });
    // A name that is a symbolic link in the folder would lead elsewhere: refused, not renamed.
    struct stat named;
    const bool isLink =
        ::fstatat(folder, name->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode);
    if (isLink || transfer->destination.size() > kNameMaxBytes) {
      ::close(folder);
      log("Vorlan file upload rejected: invalid id, name, or size " + describe(message, "size"));
      reject(*id, kOfferRefused);
      return;
    }
    // O_TMPFILE makes a file without a name, which the kernel removes when its last descriptor
    // closes unless it was linked first, even if the agent is killed.
    if (!deps_.namedPartFiles)
      transfer->handle = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (transfer->handle < 0) {
      std::string part = "." + newUUID() + ".part";
      transfer->handle =
          ::openat(folder, part.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (transfer->handle >= 0) transfer->partName = part;
    }
    if (transfer->handle < 0) error = "part file: " + errnoText(errno);
  }
  if (transfer->handle < 0) {
    if (folder >= 0) ::close(folder);
    log("Vorlan file upload: could not prepare transfer folder: " + logSafe(error, 300));
    reject(*id, kFolderFailed);
    return;
  }
  incoming_ = std::move(transfer);
  send({{"type", "file-ready"}, {"id", *id}});
}

void FileTransferController::receiveChunk(const json::Value& message) {
  auto id = json::string(message, "id");
  auto index = integralIndex(message);
  auto data = json::string(message, "data");
  std::optional<std::vector<std::uint8_t>> bytes;
  // Decoding happens only for the expected upload and index. `bytes` is therefore set only when
  // incoming_ exists, which the size test below depends on.
  if (incoming_ && id && *id == incoming_->id && index && *index == incoming_->nextIndex && data)
    bytes = base64::decode(*data);
  if (!bytes || bytes->size() > kMaxTextChunkBytes ||
      incoming_->receivedBytes + std::int64_t(bytes->size()) > incoming_->expectedBytes) {
    log("Vorlan file upload: malformed or out-of-order text chunk " + describe(message, "index"));
    failIncoming(kDamaged);
    return;
  }
  writeChunk(*index, *bytes);
}

void FileTransferController::receiveBinaryChunk(const DecodedChunk& chunk) {
  // The frame's identifier comes back in upper case while the offer may have used lower case, so
  // letters are compared folded.
  auto sameId = [&] {
    if (!incoming_ || incoming_->id.size() != chunk.id.size()) return false;
    for (std::size_t i = 0; i < chunk.id.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(incoming_->id[i])) != chunk.id[i]) return false;
    return true;
  };
  if (!sameId() || chunk.index != incoming_->nextIndex ||
      incoming_->receivedBytes + std::int64_t(chunk.data.size()) > incoming_->expectedBytes) {
    log(fmt::format("Vorlan file upload: malformed or out-of-order binary chunk {}", chunk.index));
    failIncoming(kDamaged);
    return;
  }
  writeChunk(chunk.index, chunk.data);
}

void FileTransferController::writeChunk(std::int64_t index, const std::vector<std::uint8_t>& data) {
  // Both chunk paths end here after their checks. The counters and the ack follow a complete
  // write, so an acknowledged chunk has been written, though it may not be on disk until
  // finishIncoming() flushes it.
  if (!writeAll(incoming_->handle, data.data(), data.size())) {
    log("Vorlan file upload: write failed: " + errnoText(errno));
    failIncoming(kSaveFailed);
    return;
  }
  incoming_->receivedBytes += std::int64_t(data.size());
  incoming_->nextIndex = index + 1;
  send({{"type", "file-ack"}, {"id", incoming_->id}, {"index", index}});
}

void FileTransferController::finishIncoming(const json::Value& message) {
  auto id = json::string(message, "id");
  if (!incoming_ || !id || *id != incoming_->id) return;
  auto& in = *incoming_;
  if (in.receivedBytes != in.expectedBytes) {
    log(fmt::format("Vorlan file upload ended early: {} of {} bytes", in.receivedBytes, in.expectedBytes));
    failIncoming(kEndedEarly);
    return;
  }
  std::string error;
  // Flushed before the file gets its final name, so the name does not appear ahead of the data on
  // disk.
  if (::fdatasync(in.handle) != 0) error = errnoText(errno);
  // Into place under a free name, never over an existing file: a name taken since the offer
  // moves the file to the next free one.
  std::string destination = in.destination;
  bool placed = false;
  for (int attempt = 0; error.empty() && attempt < 16 && !placed; ++attempt) {
    int result;
    if (in.partName) {
      // RENAME_NOREPLACE fails with EEXIST where a plain rename would overwrite. Where it is not
      // supported, a hard link has the same property, and the part name is removed afterwards.
      result = ::renameat2(in.folder, in.partName->c_str(), in.folder, destination.c_str(), RENAME_NOREPLACE);
      if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        result = ::linkat(in.folder, in.partName->c_str(), in.folder, destination.c_str(), 0);
        if (result == 0) ::unlinkat(in.folder, in.partName->c_str(), 0);
      }
    } else {
      // The unnamed file has no path, so it is linked through the /proc entry of its descriptor;
      // AT_SYMLINK_FOLLOW makes the link point to the file and not to the entry.
      const std::string self = fmt::format("/proc/self/fd/{}", in.handle);
      result = ::linkat(AT_FDCWD, self.c_str(), in.folder, destination.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (result == 0) {
      placed = true;
    } else if (errno == EEXIST) {
      // Starts again from the offered name, not from the taken candidate, so "a 2.txt" is followed
      // by "a 3.txt" and not by "a 2 2.txt".
      destination = uniqueName(in.name, [&](const std::string& candidate) {
        struct stat st;
        return ::fstatat(in.folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
      });
      if (destination.size() > kNameMaxBytes) error = "no free name";
    } else {
      error = errnoText(errno);
    }
  }
  if (!placed && error.empty()) error = "no free name";
  if (placed) {
    // The part name is gone from the folder, so dropIncoming() must not try to remove it.
    in.partName.reset();
    // close() can report a late write error, so its result is checked and the placed file is
    // removed again. The exchange keeps dropIncoming() from closing the descriptor twice.
    if (::close(std::exchange(in.handle, -1)) != 0) {
      error = errnoText(errno);
      ::unlinkat(in.folder, destination.c_str(), 0);
      placed = false;
    }
  }
  if (!placed) {
    log("Vorlan file upload: could not move file into place: " + error);
    failIncoming(kSaveFailed);
    return;
  }
  // `in` refers to the object that dropIncoming() destroys, so the id is copied first.
  const std::string uploadId = in.id;
  dropIncoming();
  send({{"type", "file-saved"},
        {"id", uploadId},
        {"name", destination},
        {"path", std::string(kDisplayFolder) + destination}});
}

void FileTransferController::dropIncoming() {
  if (!incoming_) return;
  // Emptied first, then released in order: the part file is removed through the folder descriptor,
  // so that one closes last. An unnamed part file vanishes with its handle.
  auto in = std::move(incoming_);
  if (in->handle >= 0) ::close(in->handle);
  if (in->partName) ::unlinkat(in->folder, in->partName->c_str(), 0);
  if (in->folder >= 0) ::close(in->folder);
}

void FileTransferController::failIncoming(const std::string& reason) {
  // Without an upload nothing is sent, so chunks that still arrive after a failure do not each
  // cause another error.
  if (!incoming_) return;
  const std::string id = incoming_->id;
  dropIncoming();
  reject(id, reason);
}

void FileTransferController::cancelTransfer(const json::Value& message) {
  auto id = json::string(message, "id");
  // Without an id both directions are dropped; with one, only the transfer that carries it. No
  // answer is sent.
  if (incoming_ && (!id || *id == incoming_->id)) dropIncoming();
  if (outgoing_ && (!id || *id == outgoing_->id)) dropOutgoing();
}

// ---- Downloads ----

void FileTransferController::chooseFileForBrowser() {
  if (!deps_.mainQueue) return;
  deps_.mainQueue->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->deps_.chooser) return;
    if (self->deps_.bringToFront) self->deps_.bringToFront();
    if (self->pickerOpen_) self->deps_.chooser->cancel();
    // Each opening gets its own number. If chooser 1 is replaced by chooser 2, a late answer from
    // the first still carries 1, differs from pickerGeneration_ and is ignored.
    const auto generation = ++self->pickerGeneration_;
    self->pickerOpen_ = true;
    self->deps_.chooser->open(
        {kPickerTitle, kPickerMessage, kPickerPrompt},
        [weak, generation](std::optional<std::filesystem::path> chosen) {
          auto self = weak.lock();
          if (!self || generation != self->pickerGeneration_ || !self->pickerOpen_) return;
          self->pickerOpen_ = false;
          if (chosen && !chosen->empty()) {
            self->onQueue([path = *chosen](FileTransferController& s) { s.prepareOutgoing(path); });
          } else {
            self->send({{"type", "file-cancelled"}});
          }
        });
  });
}

void FileTransferController::cancelFilePicker() {
  if (!deps_.mainQueue) return;
  auto close = [](FileTransferController& self) {
    if (!self.pickerOpen_) return;
    // The flag and the number change before the chooser is told, so an answer caused by this
    // cancel does not send file-cancelled.
    self.pickerOpen_ = false;
    ++self.pickerGeneration_;
    if (self.deps_.chooser) self.deps_.chooser->cancel();
  };
  // On the main thread at once, so a chooser is closed even when the session that owns
  // this controller goes away right after.
  if (deps_.mainQueue->isCurrent()) return close(*this);
  deps_.mainQueue->post([weak = weak_from_this(), close] {
    if (auto self = weak.lock()) close(*self);
  });
}

void FileTransferController::prepareOutgoing(const std::filesystem::path& path) {
  if (closed_) return;
  if (outgoing_) {
    send({{"type", "file-error"}, {"message", kAlreadyDownloading}});
    return;
  }
  auto name = safeFilename(path.filename().string());
  // Not blocking on a FIFO or device: opened without waiting, then checked to be a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  // Checked on the open descriptor and not on the path, so the file that was tested is the one
  // that is read.
  const bool usable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                      st.st_size <= kMaxFileBytes && name;
  if (!usable) {
    if (fd >= 0) ::close(fd);
    send({{"type", "file-error"}, {"message", kChooseRegularFile}});
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  outgoing_ = std::make_unique<OutgoingTransfer>();
  outgoing_->id = newUUID();
  outgoing_->name = *name;
  outgoing_->size = st.st_size;
  outgoing_->handle = fd;
  send({{"type", "file-offer"},
        {"id", outgoing_->id},
        {"name", outgoing_->name},
        {"size", outgoing_->size},
        {"direction", "download"}});
}

void FileTransferController::startOutgoing(const json::Value& message) {
  auto id = json::string(message, "id");
  if (outgoing_ && id && *id == outgoing_->id) pumpOutgoing();
}

void FileTransferController::acknowledgeOutgoing(const json::Value& message) {
  auto id = json::string(message, "id");
  auto index = integralIndex(message);
  // Acks count in order, so a repeated one is ignored and cannot open the window twice.
  if (!outgoing_ || !id || *id != outgoing_->id || !index || *index != outgoing_->acknowledgedChunks) return;
  outgoing_->acknowledgedChunks += 1;
  outgoing_->inFlightChunks = std::max(outgoing_->inFlightChunks - 1, 0);
  pumpOutgoing();
}

void FileTransferController::finishOutgoing(const json::Value& message) {
  auto id = json::string(message, "id");
  if (outgoing_ && id && *id == outgoing_->id) dropOutgoing();
}

void FileTransferController::pumpOutgoing() {
  if (!outgoing_) return;
  std::vector<std::uint8_t> buffer;
  // Sends until the window is full and returns; the next file-ack comes back here. This bounds how
  // much is read and queued ahead of a slow browser.
  while (outgoing_ && outgoing_->inFlightChunks < kDownloadWindow) {
    auto& out = *outgoing_;
    const std::int64_t remaining = out.size - out.sentBytes;
    // An empty file gets here with 0 remaining and goes straight to file-complete without a chunk.
    if (out.reachedEnd || remaining < 1) {
      out.reachedEnd = true;
      break;
    }
    const bool binary = binaryEnabled_;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(binary ? kMaxBinaryChunkBytes : kMaxTextChunkBytes, remaining));
    buffer.resize(want);
    std::size_t got = 0;
    bool readError = false;
    while (got < want) {
      ssize_t n = ::read(out.handle, buffer.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readError = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (readError) return failOutgoing(kReadFailed);
    // The file ended before the offered size. Offered as 100 bytes and cut to 60, it may send a
    // chunk of 60, then finds nothing for the other 40.
    if (got == 0) return failOutgoing(kGotSmaller);
    bool sent = false;
    std::optional<std::vector<std::uint8_t>> frame;
    if (binary && deps_.sendBinary) frame = encodeBinaryChunk(out.id, out.nextIndex, buffer.data(), got);
    if (frame) {
      sent = deps_.sendBinary(*frame);
    } else {
      sent = send({{"type", "file-chunk"},
                   {"id", out.id},
                   {"index", out.nextIndex},
                   {"data", base64::encode(buffer.data(), got)}});
    }
    if (!sent) return failOutgoing(kCouldNotKeepUp);
    out.nextIndex += 1;
    out.sentBytes += std::int64_t(got);
    out.inFlightChunks += 1;
  }
  // Completion waits until the sent chunks are acknowledged, and sentComplete keeps a later
  // file-ready from sending it again.
  if (outgoing_ && outgoing_->inFlightChunks == 0 && outgoing_->reachedEnd && !outgoing_->sentComplete) {
    outgoing_->sentComplete = true;
    send({{"type", "file-complete"}, {"id", outgoing_->id}});
  }
}

void FileTransferController::dropOutgoing() {
  if (!outgoing_) return;
  auto out = std::move(outgoing_);
  if (out->handle >= 0) ::close(out->handle);
}

void FileTransferController::failOutgoing(const std::string& reason) {
  if (!outgoing_) return;
  const std::string id = outgoing_->id;
  dropOutgoing();
  send({{"type", "file-error"}, {"message", reason}, {"id", id}});
}

}  // namespace vorlan

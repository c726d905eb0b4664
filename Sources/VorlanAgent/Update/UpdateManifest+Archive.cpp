#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>

#include <memory>
#include <set>
#include <vector>

#include "VorlanAgent/Update/UpdateManifest.h"

namespace vorlan {
namespace fs = std::filesystem;
namespace {

constexpr const char* kAppName = "Vorlan.app";

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

[[noreturn]] void badDownload() { throw UpdateFailure(UpdateError::badDownload); }

Reader openZip(const fs::path& file) {
  Reader reader(archive_read_new(), archive_read_free);
  if (!reader) badDownload();
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) badDownload();
  return reader;
}

// An entry's path as plain components: none that is empty, ".", or "..", and not absolute.
std::vector<std::string> components(const char* path) {
  if (!path || !*path || path[0] == '/') badDownload();
  std::vector<std::string> parts;
  std::string text(path);
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A folder entry ends in "/"; "./" at the front is how some tools write relative paths.
    if (part == "..") badDownload();
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) badDownload();
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Resolves a link's target against the link's folder on the text alone; none when it is
// absolute, climbs above the archive's root, or passes through a link of the archive (two
// links that each look harmless can combine into a way out).
std::optional<std::vector<std::string>> resolveLink(const std::vector<std::string>& link,
                                                    const std::string& target,
                                                    const std::set<std::string>& links) {
  if (target.empty() || target[0] == '/') return std::nullopt;
  std::vector<std::string> out(link.begin(), link.end() - 1);
  size_t start = 0;
  for (;;) {
    const size_t slash = target.find('/', start);
    const std::string part =
        target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
      if (links.count(joined(out, out.size()))) return std::nullopt;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Reads every entry's header and refuses the archive before anything is written.
void checkEntries(const fs::path& file) {
  Reader reader = openZip(file);
  std::set<std::string> links;
  std::vector<std::vector<std::string>> paths;
  std::vector<std::pair<std::vector<std::string>, std::string>> targets;
  archive_entry* entry = nullptr;
  int status;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const auto parts = components(archive_entry_pathname(entry));
    if (parts.front() != kAppName) badDownload();
    if (archive_entry_hardlink(entry)) badDownload();
    paths.push_back(parts);
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target) badDownload();
        links.insert(joined(parts, parts.size()));
        targets.emplace_back(parts, target);
        break;
      }
      default:
        badDownload();  // devices, pipes, sockets
    }
  }
  if (status != ARCHIVE_EOF) badDownload();
  for (const auto& [parts, target] : targets) {
    const auto resolved = resolveLink(parts, target, links);
    if (!resolved || resolved->empty() || resolved->front() != kAppName) badDownload();
  }
  // Nothing is written through a link.
  for (const auto& parts : paths)
    for (size_t n = 1; n < parts.size(); ++n)
      if (links.count(joined(parts, n))) badDownload();
}

void extract(const fs::path& file, const fs::path& folder) {
  Reader reader = openZip(file);
  Writer writer(archive_write_disk_new(), archive_write_free);
  if (!writer) badDownload();
  // Entries are written at absolute paths below the folder, which the checks above keep them
  // inside; libarchive's own link check would also refuse links in the folder's own path.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_entry* entry = nullptr;
  int status;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const auto parts = components(archive_entry_pathname(entry));
    archive_entry_set_pathname(entry, (folder / joined(parts, parts.size())).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) badDownload();
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r;
      while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) badDownload();
      if (r != ARCHIVE_EOF) badDownload();
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) badDownload();
  }
  if (status != ARCHIVE_EOF) badDownload();
  if (archive_write_close(writer.get()) != ARCHIVE_OK) badDownload();
}

}  // namespace

fs::path UpdateManifest::unpack(const fs::path& archive, const fs::path& folder) {
  checkEntries(archive);
  extract(archive, folder);
  // Exactly one entry, hidden ones included.
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  if (error) throw std::system_error(error, "list " + folder.string());
  if (names.size() != 1 || names.front() != kAppName) badDownload();
  return folder / kAppName;
}

}  // namespace vorlan

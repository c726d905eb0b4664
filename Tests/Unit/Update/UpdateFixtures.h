#pragma once

// Builders shared by the updater's tests: signed envelopes, zip archives and signed bundles,
// all made at test time with keys generated for the run.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CodeSignature/Base64.h"
#include "CodeSignature/BundleSignature.h"
#include "CodeSignature/Ed25519.h"
#include "VorlanAgent/Update/UpdateManifest.h"

namespace vorlan::testing {
namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder under the system's temporary folder, removed with the object.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorlan-update-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

struct Keys {
  codesign::Ed25519PrivateKey channel = codesign::Ed25519PrivateKey::generate();
  codesign::Ed25519PrivateKey bundle = codesign::Ed25519PrivateKey::generate();
  std::string channelPublic() const { return codesign::encodeBase64(channel.publicRaw()); }
  std::string bundlePublic() const { return codesign::encodeBase64(bundle.publicRaw()); }
};

inline std::string envelope(const std::string& payload, const codesign::Ed25519PrivateKey& key) {
  return R"({"payload":")" + codesign::encodeBase64(payload) + R"(","signature":")" +
         codesign::encodeBase64(key.sign(payload)) + R"("})";
}

// One archive entry: a file (text = content), a folder, a link (text = target) or a pipe.
struct ZipEntry {
  enum Type { file, folder, link, pipe };
  ZipEntry(std::string path, Type type = file, std::string text = {}, unsigned mode = 0644)
      : path(std::move(path)), type(type), text(std::move(text)), mode(mode) {}
  std::string path;
  Type type;
  std::string text;
  unsigned mode;
};

inline void writeZip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  struct archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  archive_write_open_filename(zip, file.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    switch (e.type) {
      case ZipEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.text.size()));
        break;
      case ZipEntry::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.text.c_str());
        break;
      case ZipEntry::pipe:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(entry, e.type == ZipEntry::folder ? 0755 : e.mode);
    archive_write_header(zip, entry);
    if (e.type == ZipEntry::file) archive_write_data(zip, e.text.data(), e.text.size());
    archive_entry_free(entry);
  }
  archive_write_close(zip);
  archive_write_free(zip);
}

// A zip of empty entries with the given Unix modes (file type bits included), written by
// hand because archive writers refuse to store devices and pipes.
inline void writeRawZip(const fs::path& file, const std::vector<std::pair<std::string, unsigned>>& entries) {
  std::string local, central;
  auto u16 = [](std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& out, unsigned v) {
    u16(out, v & 0xffff);
    u16(out, v >> 16);
  };
  for (const auto& [name, mode] : entries) {
    const unsigned offset = static_cast<unsigned>(local.size());
    u32(local, 0x04034b50);
    for (unsigned v : {20u, 0u, 0u, 0u, 0x21u}) u16(local, v);  // version, flags, stored, time, date
    for (int i = 0; i < 3; ++i) u32(local, 0);                  // crc, sizes
    u16(local, static_cast<unsigned>(name.size()));
    u16(local, 0);
    local += name;
    u32(central, 0x02014b50);
    for (unsigned v : {(3u << 8) | 20u, 20u, 0u, 0u, 0u, 0x21u}) u16(central, v);
    for (int i = 0; i < 3; ++i) u32(central, 0);
    u16(central, static_cast<unsigned>(name.size()));
    for (int i = 0; i < 4; ++i) u16(central, 0);  // extra, comment, disk, internal attributes
    u32(central, mode << 16);
    u32(central, offset);
    central += name;
  }
  std::string end;
  u32(end, 0x06054b50);
  u16(end, 0);
  u16(end, 0);
  u16(end, static_cast<unsigned>(entries.size()));
  u16(end, static_cast<unsigned>(entries.size()));
  u32(end, static_cast<unsigned>(central.size()));
  u32(end, static_cast<unsigned>(local.size()));
  u16(end, 0);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << local << central << end;
}

// Zips a folder tree (as the release tooling does) with its links as links.
inline void zipFolder(const fs::path& root, const fs::path& file) {
  std::vector<ZipEntry> entries;
  const std::string top = root.filename().string();
  entries.push_back({top + "/", ZipEntry::folder, {}});
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = top + "/" + it->path().lexically_relative(root).generic_string();
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    if (S_ISLNK(info.st_mode))
      entries.push_back({name, ZipEntry::link, fs::read_symlink(it->path()).string()});
    else if (S_ISDIR(info.st_mode))
      entries.push_back({name + "/", ZipEntry::folder, {}});
    else
      entries.push_back({name, ZipEntry::file, readFile(it->path()), info.st_mode & 07777});
  }
  writeZip(file, entries);
}

// A bundle as the release tooling makes it: Info.json, a program, the install script, a
// link, signed with the given key for identifier and team.
inline void makeBundle(const fs::path& app, const codesign::Ed25519PrivateKey& key,
                       const std::string& version, const std::string& build,
                       const std::string& identifier = "com.vorlan.app", const std::string& team = "TEAM1",
                       const std::string& script = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(app);
  writeFile(app / "Info.json", R"({"identifier":")" + identifier + R"(","version":")" + version +
                                   R"(","build":")" + build + R"("})");
  writeFile(app / "bin/VorlanAgent", "#!/bin/sh\necho agent " + version + "\n", 0755);
  writeFile(app / "Resources/vorlan-update.sh", script, 0755);
  fs::create_symlink("../bin/VorlanAgent", app / "Resources/agent");
  codesign::signBundle(app, codesign::encodeBase64(key.raw()), identifier, team);
}

inline AppRequirement requirementFor(const Keys& keys) {
  return {keys.bundlePublic(), "com.vorlan.app", "TEAM1"};
}

}  // namespace vorlan::testing

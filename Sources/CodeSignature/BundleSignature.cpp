/*
 * Signs a folder by listing and hashing its contents into a JSON record, and later checks that the
 * folder still matches that record. Signing runs scan, recordText and the key's sign, then writes
 * the Base64 envelope. Verifying goes the other way in check: the envelope is decoded, its
 * signature is tested over the payload bytes, and only then does parseRecord turn them into the
 * Record that a fresh scan is compared with. Both directions share scan, so the rules for links
 * and file types are the same when signing and checking. Expected problems travel as text, in a
 * returned string or in Verification::error.
 */
#include "CodeSignature/BundleSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "CodeSignature/Base64.h"
#include "CodeSignature/Ed25519.h"
#include "CodeSignature/Sha256.h"
#include "VorlanCore/AtomicFile.h"

namespace vorlan::codesign {
namespace fs = std::filesystem;
namespace {

// Written into each record and demanded back by parseRecord, so raising it makes records signed
// before the change unreadable.
constexpr int kFormat = 1;
// A bundle's record lists a few hundred files; anything far larger is not ours.
constexpr uintmax_t kMaxSignatureFileSize = 16u << 20;

// sha256 stays empty when scan runs without hashes, so such an entry can be compared by mode and
// size alone.
struct FileEntry {
  unsigned mode = 0;
  int64_t size = 0;
  std::string sha256;
};

// Both maps are keyed by the path relative to the root, with forward slashes. Being ordered, they
// give recordText the same sequence for the same contents, whatever order the folder was read in.
struct Contents {
  std::map<std::string, FileEntry> files;
  std::map<std::string, std::string> links;
};

struct Record {
  SignedIdentity identity;
  Contents contents;
};

Verification failure(std::string error) { return {std::nullopt, std::move(error)}; }

// A relative path of plain components, as the record stores it.
bool isPlainRelative(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  std::string part;
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A doubled or trailing slash shows up as an empty part: "a//b" splits into "a", "", "b" and
    // "a/" into "a", "". check joins these names to the folder, so ".." must not get through
    // either.
    if (part.empty() || part == "." || part == "..") return false;
    ++count;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return count > 0;
}

// Whether a link at `link` (relative to the root) pointing at `target` stays inside the root,
// judged on the text alone: no absolute target and no ".." that climbs above the root.
bool linkStaysInside(const std::string& link, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  // Counts the folders above the link. For the link "a/b/l" the depth starts at 2, so the target
  // "../../x" goes 1, 0, 1 and passes, while "../../../x" reaches -1 and fails.
  for (const auto& part : fs::path(link).parent_path()) {
    (void)part;
    ++depth;
  }
  for (const auto& part : fs::path(target)) {
    const std::string text = part.string();
    if (text == "..") {
      // Tested at every step and not on the final depth: from the root, "../x" would come back to
      // 0 after having left it.
      if (--depth < 0) return false;
    } else if (!text.empty() && text != ".") {
      ++depth;
    }
  }
  return true;
}

// Resolves the link on disk and checks that the result lies below the root; catches chains
// of links that each look harmless on their own.
bool resolvesInside(const fs::path& root, const fs::path& linkPath) {
  std::error_code error;
  const fs::path canonicalRoot = fs::canonical(root, error);
  if (error) return false;
  const fs::path resolved = fs::weakly_canonical(linkPath, error);
  if (error) return false;
  auto r = canonicalRoot.begin();
  auto p = resolved.begin();
  // Compares whole components, because a plain string prefix would take "/a/bundle2" to lie below
  // "/a/bundle".
  for (; r != canonicalRoot.end(); ++r, ++p) {
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

// Walks the folder without following links and records what is there.
std::string scan(const fs::path& root, Contents& out, bool withHashes) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) return "cannot read the folder " + root.string() + ": " + error.message();
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return "cannot read the folder " + root.string() + ": " + error.message();
    const fs::path path = it->path();
    const std::string relative = path.lexically_relative(root).generic_string();
    // lstat describes the entry itself, so a link is recorded as a link and not as the file behind
    // it.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "cannot read " + relative;
    // The root's signature file cannot contain its own hash, so it is left out. A file of that
    // name in a subfolder, such as "sub/CodeSignature.json", is recorded like any other.
    if (relative == kSignatureFileName) {
      if (!S_ISREG(info.st_mode)) return "the signature file is not a regular file";
      continue;
    }
    // Folders get no entry of their own; the paths of the files and links below them carry their
    // names.
    if (S_ISDIR(info.st_mode)) continue;
    if (S_ISLNK(info.st_mode)) {
      std::error_code linkError;
      // Kept as written in the link, not resolved, since check compares this text with the signed
      // one.
      const std::string target = fs::read_symlink(path, linkError).string();
      if (linkError) return "cannot read the link " + relative;
      if (!linkStaysInside(relative, target) || !resolvesInside(root, path))
        return "the link " + relative + " leads outside the bundle";
      out.links[relative] = target;
      continue;
    }
    if (!S_ISREG(info.st_mode)) return relative + " is not a regular file, folder or link";
    FileEntry entry;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100755
    // becomes 0755.
    entry.mode = info.st_mode & 07777;
    entry.size = static_cast<int64_t>(info.st_size);
    if (withHashes) {
      try {
        const FileDigest digest = sha256OfFile(path);
        entry.sha256 = digest.sha256;
        // Replaces the size from lstat with the number of bytes hashed, so that size and hash
        // describe the same read.
        entry.size = digest.size;
      } catch (const std::system_error& e) {
        return std::string("cannot hash ") + relative + ": " + e.code().message();
      }
    }
    out.files[relative] = entry;
  }
  return {};
}

// The returned bytes are what gets signed. Verification uses the stored payload and never rebuilds
// this text, so its spacing and key order may change without breaking existing signatures.
std::string recordText(const SignedIdentity& identity, const Contents& contents) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [path, entry] : contents.files)
    files.push_back({{"path", path}, {"mode", entry.mode}, {"size", entry.size}, {"sha256", entry.sha256}});
  nlohmann::json links = nlohmann::json::array();
  for (const auto& [path, target] : contents.links) links.push_back({{"path", path}, {"target", target}});
  nlohmann::json record = {{"format", kFormat},
                           {"identifier", identity.identifier},
                           {"team", identity.team},
                           {"files", files},
                           {"links", links}};
  return record.dump(1);
}

// Digests are compared as text, so they must have the form finishHex produces; an upper-case
// digest would never match.
bool isLowerHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<Record> parseRecord(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next test.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto format = json.find("format");
  const auto identifier = json.find("identifier");
  const auto team = json.find("team");
  const auto files = json.find("files");
  const auto links = json.find("links");
  if (format == json.end() || !format->is_number_integer() || *format != kFormat) return std::nullopt;
  if (identifier == json.end() || !identifier->is_string() || team == json.end() || !team->is_string())
    return std::nullopt;
  if (files == json.end() || !files->is_array() || links == json.end() || !links->is_array())
    return std::nullopt;
  Record record;
  record.identity = {identifier->get<std::string>(), team->get<std::string>()};
  if (record.identity.identifier.empty()) return std::nullopt;
  for (const auto& file : *files) {
    if (!file.is_object()) return std::nullopt;
    const auto path = file.find("path"), mode = file.find("mode"), size = file.find("size"),
               sha = file.find("sha256");
    // The parser stores a number without a minus sign as unsigned, so a negative mode is turned
    // away here; the sign of size is tested below.
    if (path == file.end() || !path->is_string() || mode == file.end() || !mode->is_number_unsigned() ||
        size == file.end() || !size->is_number_integer() || sha == file.end() || !sha->is_string())
      return std::nullopt;
    const std::string name = path->get<std::string>();
    FileEntry entry{mode->get<unsigned>(), size->get<int64_t>(), sha->get<std::string>()};
    // emplace reports false for a path listed twice, which rejects the record. The signature
    // file's own name is refused too, since scan never reports it and the entry could not be
    // matched.
    if (!isPlainRelative(name) || name == kSignatureFileName || entry.mode > 07777 || entry.size < 0 ||
        !isLowerHex64(entry.sha256) || !record.contents.files.emplace(name, entry).second)
      return std::nullopt;
  }
  for (const auto& link : *links) {
    if (!link.is_object()) return std::nullopt;
    const auto path = link.find("path"), target = link.find("target");
    if (path == link.end() || !path->is_string() || target == link.end() || !target->is_string())
      return std::nullopt;
    const std::string name = path->get<std::string>();
    // Files are already parsed at this point, so a path listed both as a file and as a link is
    // caught here.
    if (!isPlainRelative(name) || record.contents.files.count(name) ||
        !linkStaysInside(name, target->get<std::string>()) ||
        !record.contents.links.emplace(name, target->get<std::string>()).second)
      return std::nullopt;
  }
  return record;
}

// Carries the signed contents along with the outcome, so that verifyExecutable can look up its
// path without parsing the record again. They stay empty on failure.
struct Checked {
  Verification verification;
  Contents contents;
};

Checked check(const fs::path& folder, std::string_view publicKey) {
  Checked out;
  auto fail = [&](std::string error) {
    out.verification = failure(std::move(error));
    return out;
  };
  const auto key = Ed25519PublicKey::fromBase64(publicKey);
  if (!key) return fail("the public key is not a Base64 Ed25519 key");
  std::error_code error;
  if (!fs::is_directory(folder, error)) return fail(folder.string() + " is not a folder");
  const fs::path signaturePath = folder / kSignatureFileName;
  struct stat info {};
  if (::lstat(signaturePath.c_str(), &info) != 0) return fail("the bundle is not signed");
  // Because info comes from lstat, a link in place of the signature file is refused. The size
  // limit is applied before the file is read into memory.
  if (!S_ISREG(info.st_mode) || static_cast<uintmax_t>(info.st_size) > kMaxSignatureFileSize)
    return fail("the signature file is not readable");
  std::ifstream in(signaturePath, std::ios::binary);
  std::string envelopeText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit, so it ends here and not as a
  // malformed envelope.
  if (!in.good() && !in.eof()) return fail("the signature file is not readable");
  const auto envelope = nlohmann::json::parse(envelopeText, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("payload") || !envelope["payload"].is_string() ||
      !envelope.contains("signature") || !envelope["signature"].is_string())
    return fail("the signature file is malformed");
  const auto payload = decodeBase64(envelope["payload"].get<std::string>());
  const auto signature = decodeBase64(envelope["signature"].get<std::string>());
  if (!payload || !signature) return fail("the signature file is malformed");
  // Must come before parseRecord, so that nothing in the payload is interpreted until the key has
  // vouched for its bytes.
  if (!key->verify(*payload, *signature)) return fail("the signature does not verify with the key");
  auto record = parseRecord(*payload);
  if (!record) return fail("the signed record is malformed");

  Contents found;
  // Hashes are skipped here: extra, missing or resized files are then found without reading a
  // large bundle through.
  if (auto problem = scan(folder, found, false); !problem.empty()) return fail(problem);
  // This loop finds what is there but not listed; the loop over the record further down finds what
  // is listed but not there. Both are needed for an exact match.
  for (const auto& [path, entry] : found.files)
    if (!record->contents.files.count(path)) return fail("the file " + path + " is not signed");
  for (const auto& [path, target] : found.links) {
    const auto listed = record->contents.links.find(path);
    if (listed == record->contents.links.end()) return fail("the link " + path + " is not signed");
    if (listed->second != target) return fail("the link " + path + " was changed");
  }
  for (const auto& [path, target] : record->contents.links)
    if (!found.links.count(path)) return fail("the link " + path + " is missing");
  for (const auto& [path, entry] : record->contents.files) {
    const auto present = found.files.find(path);
    if (present == found.files.end()) return fail("the file " + path + " is missing");
    if (present->second.mode != entry.mode) return fail("the mode of " + path + " was changed");
    if (present->second.size != entry.size) return fail("the file " + path + " was changed");
    try {
      // Checking the size again catches a file whose length changed between lstat and this read.
      const FileDigest digest = sha256OfFile(folder / path);
      if (digest.size != entry.size || digest.sha256 != entry.sha256)
        return fail("the file " + path + " was changed");
    } catch (const std::system_error& e) {
      return fail("cannot hash " + path + ": " + e.code().message());
    }
  }
  // The identity is set at this one place, after all comparisons, so a Verification that tests
  // true has passed every step above.
  out.verification = {record->identity, {}};
  out.contents = std::move(record->contents);
  return out;
}

}  // namespace

Verification verifyBundle(const fs::path& folder, std::string_view publicKey) {
  return check(folder, publicKey).verification;
}

Verification verifyExecutable(const fs::path& path, std::string_view publicKey) {
  std::error_code error;
  // Resolving links first means that the real file is looked up among the signed files, and that
  // the walk starts from the folder it really lies in.
  const fs::path resolved = fs::canonical(path, error);
  if (error) return failure("cannot resolve " + path.string() + ": " + error.message());
  if (!fs::is_regular_file(resolved, error)) return failure(resolved.string() + " is not a file");
  for (fs::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    struct stat info {};
    // The nearest signature file decides. If its bundle fails, the failure is returned at once and
    // no bundle further up is tried.
    if (::lstat((folder / kSignatureFileName).c_str(), &info) == 0) {
      Checked checked = check(folder, publicKey);
      if (!checked.verification) return checked.verification;
      // For "/opt/app/bin/tool" in the bundle "/opt/app" this gives "bin/tool", the form used as
      // key in the record.
      const std::string relative = resolved.lexically_relative(folder).generic_string();
      if (!checked.contents.files.count(relative))
        return failure(relative + " is not one of the bundle's signed files");
      return checked.verification;
    }
    // The parent of "/" is "/" again, so without this test the loop would not end. The root itself
    // has been tried by then.
    if (folder == folder.root_path() || folder.empty()) break;
  }
  return failure(resolved.string() + " is not inside a signed bundle");
}

std::string signBundle(const fs::path& folder, std::string_view privateKey, std::string_view identifier,
                       std::string_view team) {
  const auto key = Ed25519PrivateKey::fromBase64(privateKey);
  if (!key) return "the private key is not a Base64 Ed25519 key";
  if (identifier.empty()) return "the identifier is empty";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return folder.string() + " is not a folder";
  Contents contents;
  // An earlier signature file is not part of the scan, so signing an unchanged folder again gives
  // the same payload.
  if (auto problem = scan(folder, contents, true); !problem.empty()) return problem;
  const std::string payload = recordText({std::string(identifier), std::string(team)}, contents);
  // The signature covers the raw payload, not its Base64 form. sign throws when OpenSSL fails, so
  // this function can also end in an exception.
  const nlohmann::json envelope = {{"payload", encodeBase64(payload)},
                                   {"signature", encodeBase64(key->sign(payload))}};
  const std::string text = envelope.dump() + "\n";

  const fs::path target = folder / kSignatureFileName;
  // This error hides the outer one and is true when the write failed.
  if (auto error = writeFileAtomically(target, text, 0644))
    return "cannot write the signature file: " + error.message();
  return {};
}

}  // namespace vorlan::codesign

// vorlan-sign: makes signing keys, signs bundle folders and signs update manifests.
//   vorlan-sign keygen <private-key-file> <public-key-file>
//   vorlan-sign bundle --key <private-key-file> --identifier <id> --team <team> <folder>
//   vorlan-sign manifest --key <private-key-file> <payload-file> <output-file>
//   vorlan-sign verify --public-key <base64> <folder>
// Key files hold one line: strict Base64 of the raw 32-byte key (the seed for a private key).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CodeSignature/Base64.h"
#include "CodeSignature/BundleSignature.h"
#include "CodeSignature/Ed25519.h"

namespace fs = std::filesystem;
using namespace vorlan::codesign;

namespace {

// Exit code 2 means a wrong command line, while fail returns 1 for a command that was understood
// but did not succeed.
int usage() {
  std::cerr << "usage:\n"
               "  vorlan-sign keygen <private-key-file> <public-key-file>\n"
               "  vorlan-sign bundle --key <private-key-file> --identifier <id> --team <team> <folder>\n"
               "  vorlan-sign manifest --key <private-key-file> <payload-file> <output-file>\n"
               "  vorlan-sign verify --public-key <base64> <folder>\n";
  return 2;
}

int fail(const std::string& message) {
  std::cerr << "vorlan-sign: " << message << "\n";
  return 1;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// keygen ends its key files with a newline, which strict Base64 does not allow. Spaces at the
// front are left alone.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Writes through a temporary file in the same folder and renames it into place, so a failed
// write never leaves a partial file. exclusive refuses to replace an existing file.
bool writeFile(const fs::path& path, const std::string& text, mode_t mode, bool exclusive,
               std::string& error) {
  // symlink_status looks at the link itself, so even a link that points nowhere counts as
  // existing.
  if (exclusive && fs::exists(fs::symlink_status(path))) {
    error = path.string() + " already exists";
    return false;
  }
  const fs::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  // The mode is given at creation, so a private key is at no moment readable with wider
  // permissions. O_EXCL refuses a temporary file that is already there.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The call stands before "&& ok" so that it runs even after a failed write; for close below,
  // this is what releases the descriptor.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && exclusive) {
    // link fails if the path has appeared since the check above, where rename would silently
    // replace it. The temporary name is then removed and the file keeps its final one.
    ok = ::link(temporary.c_str(), path.c_str()) == 0;
    ::unlink(temporary.c_str());
  } else if (ok) {
    ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    error = "cannot write " + path.string() + ": " + std::strerror(errno);
  }
  return ok;
}

// --name value options followed by positional arguments.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

// Every option in names is required and any other is an error. "bundle --key k --identifier i
// --team t dir" gives three options and the positional "dir". Options and positionals may be
// mixed, and a repeated option keeps its last value.
std::optional<Arguments> parse(int argc, char** argv, std::initializer_list<const char*> names) {
  Arguments out;
  // Starts at 2 because argv[0] is the program and argv[1] the command.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      bool known = false;
      for (const char* name : names) known = known || arg == name;
      if (!known || i + 1 >= argc) return std::nullopt;
      // The next argument is taken as the value whatever it looks like, even if it begins with
      // "--".
      out.options[arg] = argv[++i];
    } else {
      out.positional.push_back(arg);
    }
  }
  for (const char* name : names)
    if (!out.options.count(name)) return std::nullopt;
  return out;
}

// Sets error whenever it returns nothing, so callers can pass it straight to fail.
std::optional<Ed25519PrivateKey> loadPrivateKey(const std::string& path, std::string& error) {
  const auto text = readFile(path);
  if (!text) {
    error = "cannot read the key file " + path;
    return std::nullopt;
  }
  auto key = Ed25519PrivateKey::fromBase64(trimmed(*text));
  if (!key) error = "the key file " + path + " does not hold a Base64 Ed25519 private key";
  return key;
}

int keygen(int argc, char** argv) {
  if (argc != 4) return usage();
  const auto key = Ed25519PrivateKey::generate();
  std::string error;
  // The private key is written first and exclusively: an existing one is never replaced, and the
  // command stops before the public key file is touched.
  if (!writeFile(argv[2], encodeBase64(key.raw()) + "\n", 0600, true, error)) return fail(error);
  // If the public key cannot be written, the new private key is removed again; otherwise a second
  // attempt would stop at "already exists".
  if (!writeFile(argv[3], encodeBase64(key.publicRaw()) + "\n", 0644, false, error)) {
    ::unlink(argv[2]);
    return fail(error);
  }
  return 0;
}

int bundle(int argc, char** argv) {
  const auto args = parse(argc, argv, {"--key", "--identifier", "--team"});
  if (!args || args->positional.size() != 1) return usage();
  std::string error;
  const auto key = loadPrivateKey(args->options.at("--key"), error);
  if (!key) return fail(error);
  // signBundle takes the key as text, so it is encoded again. Loading it beforehand lets an error
  // name the key file.
  error = signBundle(args->positional[0], encodeBase64(key->raw()), args->options.at("--identifier"),
                     args->options.at("--team"));
  return error.empty() ? 0 : fail(error);
}

int manifest(int argc, char** argv) {
  const auto args = parse(argc, argv, {"--key"});
  if (!args || args->positional.size() != 2) return usage();
  std::string error;
  const auto key = loadPrivateKey(args->options.at("--key"), error);
  if (!key) return fail(error);
  const auto payload = readFile(args->positional[0]);
  if (!payload) return fail("cannot read " + args->positional[0]);
  // The payload is signed as it is, byte for byte; it must at least be JSON.
  if (nlohmann::json::parse(*payload, nullptr, false).is_discarded())
    return fail(args->positional[0] + " is not JSON");
  // The same envelope shape as a bundle's signature file, with the signature over the raw payload
  // and not over its Base64 form.
  const nlohmann::json envelope = {{"payload", encodeBase64(*payload)},
                                   {"signature", encodeBase64(key->sign(*payload))}};
  if (!writeFile(args->positional[1], envelope.dump() + "\n", 0644, false, error)) return fail(error);
  return 0;
}

int verify(int argc, char** argv) {
  const auto args = parse(argc, argv, {"--public-key"});
  if (!args || args->positional.size() != 1) return usage();
  const Verification result = verifyBundle(args->positional[0], args->options.at("--public-key"));
  if (!result) return fail(result.error);
  // Printed only after the whole bundle has passed, as identifier, space and team on one line.
  std::cout << result.identity->identifier << " " << result.identity->team << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // Generating and signing report OpenSSL failures by throwing; the handler turns these into a
  // message and exit code 1.
  try {
    if (command == "keygen") return keygen(argc, argv);
    if (command == "bundle") return bundle(argc, argv);
    if (command == "manifest") return manifest(argc, argv);
    if (command == "verify") return verify(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Reached when the command matches none of the four names.
  return usage();
}

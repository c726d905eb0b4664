#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::codesign {

// A bundle is a folder whose root holds the signature file kSignatureFileName: a JSON object
// {"payload": Base64 of the record's exact JSON bytes, "signature": Base64 of the Ed25519
// signature over those bytes}. The record names the bundle's identifier and team and lists
// every regular file (relative path, permission bits, size, SHA-256) and every symbolic link
// (relative path, target) below the root, the signature file itself excepted.
inline constexpr const char* kSignatureFileName = "CodeSignature.json";

struct SignedIdentity {
  std::string identifier;
  std::string team;
  bool operator==(const SignedIdentity&) const = default;
};

// The outcome of a check: the identity when it passed, otherwise a sentence saying why not.
struct Verification {
  std::optional<SignedIdentity> identity;
  std::string error;
  explicit operator bool() const { return identity.has_value(); }
};

// Checks that the signature file is signed by publicKey (strict Base64 of the 32-byte raw
// Ed25519 key), that every listed file exists with its mode, size and hash and every listed
// link with its target, that nothing else is there (no unlisted file or link, no device, pipe
// or socket) and that no link leads outside the folder. Blocks on file I/O; any thread.
Verification verifyBundle(const std::filesystem::path& folder, std::string_view publicKey);

// Finds the nearest folder above the (resolved) executable that holds a signature file,
// verifies that bundle, and checks that the executable is one of its listed regular files.
Verification verifyExecutable(const std::filesystem::path& path, std::string_view publicKey);

// Writes the signature file for the folder's current contents, replacing any earlier one
// atomically. privateKey is strict Base64 of the 32-byte Ed25519 seed. Refuses (and writes
// nothing) when the folder holds a device, pipe or socket, or a link that leads outside it.
// Returns an empty string on success, otherwise why it failed. For tools and tests.
std::string signBundle(const std::filesystem::path& folder, std::string_view privateKey,
                       std::string_view identifier, std::string_view team);

}  // namespace vorlan::codesign

/*
 * Chooses where credentials are kept: in the Secret Service through libsecret when one answers,
 * otherwise in files. makeSystemCredentialStore() probes once, and the choice lasts as long as the
 * returned store. An entry is found by its schema, service and account together, so read, write
 * and remove must pass the same three to reach the same item. These calls block the calling thread
 * until the service replies.
 */
#include <libsecret/secret.h>

#include <cstring>

#include "Platform/Linux/FileCredentialStore.h"
#include "VorlanCore/Log.h"

namespace vorlan::platform {
namespace {

// The attribute names must match the name and value pairs passed to the calls below; the null name
// ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.vorlan.app.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, {}}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The credential in the user's default Secret Service collection (the login keyring).
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // A failed lookup and a missing entry both give a null value, so the caller sees nullopt for
  // either.
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                               "account", account.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    std::string out(value);
    // Wipes the buffer as well as freeing it, so the value has to be copied out first.
    secret_password_free(value);
    if (!g_utf8_validate(out.data(), gssize(out.size()), nullptr)) return std::nullopt;
    return out;
  }

  bool write(const std::string& service, const std::string& account, const std::string& value) override {
    // The result is ignored because a first write finds nothing to remove.
    remove(service, account);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Vorlan device credential",
                                             value.c_str(), nullptr, &error, "service", service.c_str(),
                                             "account", account.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok;
  }

  // False covers both an error and finding no matching entry.
  bool remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                  "account", account.c_str(), nullptr);
    if (error) g_error_free(error);
    return removed;
  }

  std::string backendName() const override { return "secret-service"; }
};

bool secretServiceAnswers() {
  // Without a session bus libsecret would only fail after its own time-out.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  GError* error = nullptr;
  // Opening a session makes the probe a real exchange with the service, so a bus that has no
  // working service on it counts as no answer.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!service) return false;
  // Only the fact that a service came back matters, so the reference is dropped at once.
  g_object_unref(service);
  return true;
}

}  // namespace

std::unique_ptr<CredentialStore> makeSystemCredentialStore() {
  if (secretServiceAnswers()) return std::make_unique<SecretServiceCredentialStore>();
  log("Vorlan keychain: no Secret Service answers; keeping the credential in a private file");
  return std::make_unique<FileCredentialStore>(FileCredentialStore::standardFolder());
}

}  // namespace vorlan::platform

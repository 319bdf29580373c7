#include "platform/secrets.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

namespace kh::platform {

namespace {

const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "com.kalvory.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Without a session bus address GIO would try to autolaunch a bus through X11; a hub on a
// machine without a session has no credential store instead.
bool session_bus_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

SecretError from_gerror(GError* error) {
  SecretError out;
  out.message = error != nullptr ? error->message : "unknown error";
  out.kind = (error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR))
                 ? SecretFailure::unavailable
                 : SecretFailure::other;
  if (error != nullptr) g_error_free(error);
  return out;
}

}  // namespace

std::optional<SecretError> open_secret_store() {
  if (!session_bus_reachable()) return SecretError{SecretFailure::unavailable, "no session bus"};
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    SecretError out = from_gerror(error);
    out.kind = SecretFailure::unavailable;
    return out;
  }
  g_object_unref(service);
  return std::nullopt;
}

std::variant<std::optional<std::string>, SecretError> read_secret(const SecretEntry& entry) {
  if (auto closed = open_secret_store()) return *closed;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", entry.service.c_str(),
                                              "account", entry.account.c_str(), nullptr);
  if (error != nullptr) return from_gerror(error);
  if (secret == nullptr) return std::optional<std::string>{};
  std::string value(secret);
  secret_password_free(secret);
  return std::optional<std::string>{std::move(value)};
}

std::optional<SecretError> write_secret(const SecretEntry& entry, const std::string& label, const std::string& secret) {
  if (auto closed = open_secret_store()) return closed;
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                               nullptr, &error, "service", entry.service.c_str(), "account",
                                               entry.account.c_str(), nullptr);
  if (!stored || error != nullptr) return from_gerror(error);
  return std::nullopt;
}

}  // namespace kh::platform

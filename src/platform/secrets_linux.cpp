/*
 * Reaches the desktop's Secret Service through libsecret, loaded at run time. load_libsecret
 * resolves the needed functions once into secret_api. open_secret_store checks for a session bus,
 * loads the library and makes a probe connection. read_secret and write_secret both call
 * open_secret_store first, then look up or store a password keyed by the entry's service and
 * account attributes. Each GError becomes a SecretError, with D-Bus and I/O failures classed as
 * unavailable.
 */
#include "platform/secrets.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/shared_library.h"

namespace kh::platform {

namespace {

// libsecret (and GLib under it) is opened when a credential is first needed, not at every start.
struct SecretFunctions {
  // Every pointer stays null until load_libsecret has resolved all of them, so code that calls
  // through secret_api must have seen that load succeed.
  decltype(&::secret_service_get_sync) secret_service_get_sync = nullptr;
  decltype(&::secret_password_lookup_sync) secret_password_lookup_sync = nullptr;
  decltype(&::secret_password_free) secret_password_free = nullptr;
  decltype(&::secret_password_store_sync) secret_password_store_sync = nullptr;
  decltype(&::g_error_free) g_error_free = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::g_dbus_error_quark) g_dbus_error_quark = nullptr;
  decltype(&::g_io_error_quark) g_io_error_quark = nullptr;
};

SecretFunctions secret_api;

Status load_libsecret() {
  // A static local initialised by a lambda: the library is opened and resolved only once per
  // process. The outcome, failure included, is kept, so a failed load is never retried.
  static const Status loaded = []() -> Status {
    auto library = open_shared_library("libsecret-1.so.0");
    if (!library) return Error{library.error()};
    SecretFunctions found;
    // The first function that fails to resolve ends the load with its error, and secret_api stays
    // empty.
    for (auto status : {resolve_function(*library, "secret_service_get_sync", found.secret_service_get_sync),
                        resolve_function(*library, "secret_password_lookup_sync", found.secret_password_lookup_sync),
                        resolve_function(*library, "secret_password_free", found.secret_password_free),
                        resolve_function(*library, "secret_password_store_sync", found.secret_password_store_sync),
                        resolve_function(*library, "g_error_free", found.g_error_free),
                        resolve_function(*library, "g_object_unref", found.g_object_unref),
                        resolve_function(*library, "g_dbus_error_quark", found.g_dbus_error_quark),
                        resolve_function(*library, "g_io_error_quark", found.g_io_error_quark)})
      if (!status) return status;
    // secret_api is assigned only after all eight functions are found, so a partial load never
    // leaves some of them set.
    secret_api = found;
    return {};
  }();
  return loaded;
}

const SecretSchema* entry_schema() {
  // The entry whose name is nullptr ends the attribute list. The trailing zeros and nulls fill the
  // struct's remaining fields.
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
  // An explicit bus address is enough. Otherwise a "bus" entry in XDG_RUNTIME_DIR must exist, and
  // mere existence is tested, not that it is a socket.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

// Takes ownership of `error` and frees it, so callers must not touch it afterwards. A null error
// gives "unknown error" of kind other.
SecretError from_gerror(GError* error) {
  SecretError out;
  out.message = error != nullptr ? error->message : "unknown error";
  out.kind = (error != nullptr && (error->domain == secret_api.g_dbus_error_quark() || error->domain == secret_api.g_io_error_quark()))
                 ? SecretFailure::unavailable
                 : SecretFailure::other;
  if (error != nullptr) secret_api.g_error_free(error);
  return out;
}

}  // namespace

std::optional<SecretError> open_secret_store() {
  // This test comes before loading the library, so a machine without a session never opens
  // libsecret.
  if (!session_bus_reachable()) return SecretError{SecretFailure::unavailable, "no session bus"};
  if (auto loaded = load_libsecret(); !loaded) return SecretError{SecretFailure::unavailable, loaded.error()};
  GError* error = nullptr;
  SecretService* service = secret_api.secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    SecretError out = from_gerror(error);
    // Any failure to connect is reported as unavailable, whatever the error's domain.
    out.kind = SecretFailure::unavailable;
    return out;
  }
  // The connection serves only as a probe and is released at once.
  secret_api.g_object_unref(service);
  return std::nullopt;
}

std::variant<std::optional<std::string>, SecretError> read_secret(const SecretEntry& entry) {
  if (auto closed = open_secret_store()) return *closed;
  GError* error = nullptr;
  // The attribute list is variadic, name then value, and must end with nullptr.
  gchar* secret = secret_api.secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", entry.service.c_str(),
                                              "account", entry.account.c_str(), nullptr);
  // The error is checked before the result. A null result with no error means that no such entry
  // exists.
  if (error != nullptr) return from_gerror(error);
  if (secret == nullptr) return std::optional<std::string>{};
  std::string value(secret);
  secret_api.secret_password_free(secret);
  return std::optional<std::string>{std::move(value)};
}

std::optional<SecretError> write_secret(const SecretEntry& entry, const std::string& label, const std::string& secret) {
  if (auto closed = open_secret_store()) return closed;
  GError* error = nullptr;
  gboolean stored = secret_api.secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                               nullptr, &error, "service", entry.service.c_str(), "account",
                                               entry.account.c_str(), nullptr);
  // A false result with a null error still becomes a failure, reported as "unknown error".
  if (!stored || error != nullptr) return from_gerror(error);
  return std::nullopt;
}

}  // namespace kh::platform

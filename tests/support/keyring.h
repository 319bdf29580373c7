#pragma once
// A private D-Bus session with its own gnome-keyring-daemon (secrets component, login keyring
// created and unlocked with a test password) for tests of the credential store. Sets
// DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for the life of the object; call before the
// process first uses libsecret.
#include <memory>
#include <string>

namespace kh::test {

class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::string& runtime_dir);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  int bus_pid_ = -1;
  int keyring_pid_ = -1;
  std::string failure_;
};

}  // namespace kh::test

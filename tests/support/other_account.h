#pragma once
// Another local account on this machine, played by a child process that switched to its uid (the
// tests run as root): what any account can do to the hub's loopback listeners.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kh::test {

// Holds `count` connections to 127.0.0.1:port that send nothing, and opens a new one for each the
// listener closes, until the object goes. Any account can do this to any loopback listener.
class SilentConnections {
 public:
  SilentConnections(std::uint16_t port, int count, uid_t uid = 65534);
  ~SilentConnections();
  SilentConnections(const SilentConnections&) = delete;
  SilentConnections& operator=(const SilentConnections&) = delete;
  // True once the child holds its first `count` connections.
  bool ready() const { return ready_; }

 private:
  pid_t child_ = -1;
  int stop_ = -1;
  bool ready_ = false;
};

// A TCP connection to 127.0.0.1:port made by `uid` from the loopback address `from`, handed to the
// test; -1 when it could not be made. The socket stays the other account's, as the server sees it.
int connect_as(std::uint16_t port, uid_t uid = 65534, const char* from = "127.0.0.1");

// A listener of another account on 127.0.0.1 (`port`, or any free one when 0): it takes every
// connection, keeps what arrives and answers a whole head with `answer` (a JSON body), until
// `received` stops it. Any account can listen on a free loopback port.
class OtherAccountListener {
 public:
  explicit OtherAccountListener(std::uint16_t port = 0, uid_t uid = 65534, const std::string& answer = "{}");
  ~OtherAccountListener();
  OtherAccountListener(const OtherAccountListener&) = delete;
  OtherAccountListener& operator=(const OtherAccountListener&) = delete;
  // 0 when the child could not listen.
  std::uint16_t port() const { return port_; }
  // Stops the listener (its port is free again once this returns) and gives every byte its
  // connections sent.
  std::string received();

 private:
  pid_t child_ = -1;
  int stop_ = -1;
  int report_ = -1;
  std::uint16_t port_ = 0;
};

// Connects to 127.0.0.1:port as `uid`, sends `request` and closes at once, reading nothing; returns
// once the child is gone, so that its socket is closed before the listener looks at it.
bool send_and_close_as(std::uint16_t port, const char* request, uid_t uid = 65534);

// A local account made for one test with useradd and removed with userdel when the object goes,
// whether the test passed or not: a system account (as a service's installer makes one) or an
// ordinary person's. Needs root; uid() is 0 when the account could not be made.
class MadeAccount {
 public:
  enum Kind { system, person };
  explicit MadeAccount(Kind kind);
  ~MadeAccount();
  MadeAccount(const MadeAccount&) = delete;
  MadeAccount& operator=(const MadeAccount&) = delete;
  uid_t uid() const { return uid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
};

// The accounts other than the user's that the owner tests listen as: a system account made for the
// test (a service the administrator installed runs as one), `nobody`, and another person's account
// made for the test. Needs root.
class OtherAccounts {
 public:
  struct Account {
    const char* who;
    uid_t uid;
    bool system;  // may run a service the hub talks to
  };
  // False when useradd failed.
  bool made() const { return installed_.uid() != 0 && person_.uid() != 0; }
  std::vector<Account> all() const {
    return {{"a system account", installed_.uid(), true}, {"nobody", 65534, false},
            {"another person's account", person_.uid(), false}};
  }

 private:
  MadeAccount installed_{MadeAccount::system};
  MadeAccount person_{MadeAccount::person};
};

}  // namespace kh::test

#pragma once
// A running hub for tests: a temporary HOME whose settings point the clock at a closed port on
// 127.0.0.1 and at a serial port that does not exist, the hub's threads and command table, and the
// loopback bridge.
#include <functional>
#include <memory>
#include <string>

#include "app/hub.h"
#include "core/result.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace kh::test {

// The settings every hub run in a test starts from (merged with `extra`, a JSON object's text).
std::string safe_settings_json(const std::string& extra = "{}");

class HubFixture {
 public:
  // `extra_commands` adds rows to the hub's table before the bridge opens.
  explicit HubFixture(const SubsystemHooks& hooks = {}, const std::string& settings_extra = "{}",
                      const std::function<void(CommandTable&)>& extra_commands = {});
  ~HubFixture();

  TempHome& home() { return home_; }
  Hub& hub() { return hub_; }
  AppState& state() { return *hub_.state; }
  platform::Bridge& bridge() { return *bridge_; }
  unsigned short port() const;
  std::string base_url() const;
  const std::string& token() const;

  // POST /ipc/NAME with the token and `body`.
  Result<HttpResponse> call(const std::string& name, const std::string& body = "{}",
                            const HttpHeaders& extra = {}) const;

 private:
  TempHome home_;
  Hub hub_;
  std::shared_ptr<platform::Bridge> bridge_;
};

}  // namespace kh::test

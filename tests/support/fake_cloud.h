#pragma once
// A fake of the vendor cloud on 127.0.0.1: accounts with e-mail sign-in, registration, mailed
// codes and the demo account, the account's devices and credits, single-use vouchers, binding a
// clock, device profile updates and the web console's redirect back to the desktop. Faults can be
// scripted per route, and every request is recorded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud_services.h"
#include "support/http_server.h"

namespace kh::test {

struct FakeCloudOptions {
  bool demo_login = true;
  std::string demo_email = "demo@kalvory.test";
  std::int64_t first_bind_bonus = 2000;
  unsigned short port = 0;
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string base_url() const;
  unsigned short port() const;

  // Accounts. Answers the account's id.
  std::string add_account(const std::string& email, const std::string& password, const std::string& display_name = "",
                          std::int64_t credits = 0);
  // A session token for an existing account, as a sign-in would give it.
  std::string sign_in_token(const std::string& email);
  void revoke_tokens(const std::string& email);
  std::int64_t credits(const std::string& email) const;
  // The sign-in methods the providers route offers (replaces the default reply when set).
  void set_providers_reply(nlohmann::json reply);
  // What the user "received" from the last send-code for this address.
  std::optional<std::string> mailed_code(const std::string& email) const;

  // Devices of an account; `fields` are stored as given (id assigned when missing). Answers the id.
  std::string add_device(const std::string& email, nlohmann::json fields);
  std::vector<nlohmann::json> devices(const std::string& email) const;
  // Lists devices under the alias keys "mac", "voice", "persona", "status" instead.
  void use_alias_spellings(bool on);
  // The clock credential bind-direct issued last for a MAC (lower-case colon form).
  std::optional<std::string> issued_device_token(const std::string& mac) const;

  void add_voucher(const std::string& code, std::int64_t credits);

  // What the web console does when the browser opens it: sign in this account, or report an
  // error; when nothing is set, the console redirects with an `error` of "no_account".
  void set_console_account(const std::string& email);
  void set_console_error(const std::string& error);

  // Scripted faults: the next `times` requests matching METHOD and path (no query) get `response`
  // (times < 0: every one).
  void fault(const std::string& method, const std::string& path, ServedResponse response, int times = -1);
  void clear_faults();
  // The next `times` requests matching METHOD and path are counted (see wait_for_requests) but
  // not answered until release_all(): a test can act while a call of the hub is in flight.
  void hold(const std::string& method, const std::string& path, int times = 1);
  void release_all();

  std::vector<ServedRequest> requests() const;
  std::vector<ServedRequest> requests_to(const std::string& method, const std::string& path) const;
  void clear_requests();
  // Waits until `count` requests matching METHOD and path have been answered (or handed their
  // scripted fault); false when `timeout` passes first.
  bool wait_for_requests(const std::string& method, const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout);

  // The cloud services half (studio, speech catalogue, realtime, remote agent), changed under the
  // cloud's lock.
  void edit_services(const std::function<void(FakeCloudServices&)>& edit);
  // Tickets the realtime WebSocket accepted, in order.
  std::vector<std::string> realtime_socket_tickets() const;

  // Each request as one line, for `cloud-sim`.
  void set_log(std::function<void(const std::string&)> log);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace kh::test

/*
 * Serves a fake of the cloud account service over HTTP: FakeCloud owns an HttpServer whose handler
 * passes every request to a shared State, and the test-facing methods seed and inspect that same
 * State. Every request and every setter runs under State's single mutex. A request is counted,
 * then possibly held, then answered by the first of a scripted fault, FakeCloudServices, the open
 * auth and console routes, or the routes that need a bearer token. Tokens, mailed codes, account
 * and device ids and device credentials all draw on one next_id counter, so their numbers
 * interleave.
 */
#include "support/fake_cloud.h"

#include <fmt/core.h>

#include <cctype>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>

#include "support/served_json.h"

namespace kh::test {

namespace {

using Json = nlohmann::json;

// Keeps the unreserved characters and writes every other byte as % and two upper-case hex digits,
// so "a b" becomes "a%20b".
std::string url_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Gives "" for a missing key, a value that is not a string, or a body that is not an object,
// including one that failed to parse.
std::string text_or(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

// Keeps only the hex digits, lower-cased; when exactly 12 remain they are regrouped in colon pairs
// ("AA-BB-CC-DD-EE-0F" gives "aa:bb:cc:dd:ee:0f"), otherwise the input comes back unchanged, so
// callers test for length 17.
std::string lower_mac(std::string mac) {
  std::string out;
  for (char c : mac)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.size() != 12) return mac;
  std::string colons;
  for (std::size_t i = 0; i < 12; i += 2) colons += (i ? ":" : "") + out.substr(i, 2);
  return colons;
}

}  // namespace

// Its records are nested in it: the class has external linkage, so the types of its members need it too.
struct FakeCloud::State {
  struct Account {
    std::string id;
    std::string email;
    std::string password;
    std::string display_name;
    std::int64_t credits = 0;
    std::int64_t earned = 0;
    std::int64_t spent = 0;
  };

  // A times of zero or less answers forever; a positive count is used up one reply at a time and
  // the fault is then removed.
  struct Fault {
    std::string method;
    std::string path;
    ServedResponse response;
    int times = -1;
  };

  FakeCloudOptions options;
  // Guards every field here; mutable so the const readers can lock it too.
  mutable std::mutex mutex;
  std::map<std::string, Account> accounts;            // by e-mail
  std::map<std::string, std::string> tokens;          // token -> e-mail
  std::map<std::string, std::string> codes;           // e-mail -> the one live code
  std::map<std::string, Json> devices;                // id -> device (with "owner")
  std::map<std::string, std::int64_t> vouchers;       // code -> credits (removed once used)
  std::map<std::string, std::string> device_tokens;   // mac -> credential
  std::optional<Json> providers_reply;
  std::optional<std::string> console_email;
  std::optional<std::string> console_error;
  std::vector<Fault> faults;
  bool alias_spellings = false;
  int next_id = 1;
  std::function<void(const std::string&)> log;
  // Counted before any hold or fault, so a waiting test also sees requests that are held or
  // answered by a fault.
  std::map<std::string, std::size_t> handled;  // "METHOD path" -> count
  FakeCloudServices services;
  std::condition_variable handled_changed;
  // A hold waits until releases changes from the value it saw, so one release_all wakes every
  // request held before it.
  std::map<std::string, int> to_hold;  // "METHOD path" -> how many more to hold
  std::uint64_t releases = 0;

  // With next_id at 3 and a non-empty e-mail this gives "tok-0003-user"; each sign-in adds a new
  // token and older ones stay valid until revoke_tokens.
  std::string new_token(const std::string& email) {
    std::string token = fmt::format("tok-{:04d}-{}", next_id++, email.empty() ? "anon" : "user");
    tokens[token] = email;
    return token;
  }

  // A new account has no password, no name and zero credits; an id is used up only when the
  // account is created.
  Account& ensure_account(const std::string& email) {
    auto it = accounts.find(email);
    if (it != accounts.end()) return it->second;
    Account a;
    a.id = fmt::format("usr-{}", next_id++);
    a.email = email;
    return accounts[email] = a;
  }

  Json user_json(const Account& a) const {
    return Json{{"id", a.id}, {"email", a.email}, {"display_name", a.display_name}, {"credits_balance", a.credits}};
  }

  // at() throws for an unknown e-mail, so every caller creates or finds the account first.
  ServedResponse session_reply(const std::string& email) {
    Account& a = accounts.at(email);
    return json_reply(200, Json{{"ok", true}, {"session_token", new_token(email)}, {"user", user_json(a)}});
  }

  // Never shows "owner"; with alias spellings it renames three keys and turns "online" into the
  // text "online" or "offline", where a value that is not a boolean counts as offline.
  Json device_view(const Json& stored) const {
    Json d = stored;
    d.erase("owner");
    if (!alias_spellings) return d;
    Json out = Json::object();
    for (auto& [key, value] : d.items()) {
      if (key == "device_mac") out["mac"] = value;
      else if (key == "tts_voice") out["voice"] = value;
      else if (key == "system_prompt") out["persona"] = value;
      else if (key == "online") out["status"] = value.is_boolean() && value.get<bool>() ? "online" : "offline";
      else out[key] = value;
    }
    return out;
  }

  // The signed-in account of a request, or nothing.
  const Account* bearer_account(const ServedRequest& request) const {
    // The header is looked up under its lower-case name and the "Bearer " prefix must match
    // exactly; a token whose account is gone gives nothing.
    auto it = request.headers.find("authorization");
    if (it == request.headers.end() || it->second.rfind("Bearer ", 0) != 0) return nullptr;
    auto token = tokens.find(it->second.substr(7));
    if (token == tokens.end()) return nullptr;
    auto account = accounts.find(token->second);
    return account == accounts.end() ? nullptr : &account->second;
  }

  // Matches by method and the path without its query, and the earliest added fault wins; erasing
  // is safe because the loop returns right after.
  std::optional<ServedResponse> scripted(const ServedRequest& request) {
    std::string path = path_of(request.target);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != request.method || it->path != path) continue;
      ServedResponse response = it->response;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return response;
    }
    return std::nullopt;
  }

  ServedResponse handle(const ServedRequest& request) {
    std::unique_lock lock(mutex);
    const std::string key = request.method + " " + path_of(request.target);
    // Counted and announced before the hold so that wait_for_requests can see a request that is
    // still held.
    ++handled[key];
    handled_changed.notify_all();
    if (auto hold = to_hold.find(key); hold != to_hold.end() && hold->second > 0) {
      --hold->second;
      const std::uint64_t release = releases;
      // wait gives up the mutex while blocked, so other requests and the test's calls go on
      // meanwhile.
      handled_changed.wait(lock, [&] { return releases != release; });
    }
    // Logged after the hold, so a held request appears in the log only once it is released.
    if (log) log(request.method + " " + request.target);
    if (auto response = scripted(request)) return *response;
    const std::string path = path_of(request.target);
    const std::string& m = request.method;
    // Parsing does not throw: a malformed body becomes a discarded value, and text_or then reads
    // every field as "".
    Json body = Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);

    std::optional<FakeCaller> caller;
    // The services get a pointer to the account's balance and may change it; they run under the
    // mutex, so the pointer stays valid for the call.
    if (const Account* signed_in = bearer_account(request))
      caller = FakeCaller{signed_in->email, &accounts.at(signed_in->email).credits};
    if (auto served = services.handle(request, caller)) return *served;

    if (m == "GET" && path == "/api/auth/providers") {
      // A reply set by set_providers_reply replaces the whole built-in answer.
      if (providers_reply) return json_reply(200, *providers_reply);
      Json reply{{"providers", {{"emailPassword", true}, {"emailOtp", true}, {"googleOAuth", true}}},
                 {"demoLogin", options.demo_login}};
      if (options.demo_login) reply["demoEmail"] = options.demo_email;
      return json_reply(200, reply);
    }
    if (m == "POST" && path == "/api/auth/email/login") {
      auto it = accounts.find(text_or(body, "email"));
      if (it == accounts.end() || it->second.password != text_or(body, "password"))
        return error_reply(401, "INVALID_CREDENTIALS", "Wrong e-mail or password");
      return session_reply(it->first);
    }
    // An address already known, even one created by a verified code without a password, is refused
    // with 409.
    if (m == "POST" && path == "/api/auth/email/register") {
      std::string email = text_or(body, "email");
      if (email.empty() || text_or(body, "password").size() < 8)
        return error_reply(400, "INVALID_INPUT", "E-mail and a password of 8 characters or more are required");
      if (accounts.count(email)) return error_reply(409, "EMAIL_TAKEN", "This e-mail address is already registered");
      Account& a = ensure_account(email);
      a.password = text_or(body, "password");
      a.display_name = text_or(body, "display_name");
      return session_reply(email);
    }
    if (m == "POST" && path == "/api/auth/email/send-code") {
      std::string email = text_or(body, "email");
      if (email.empty()) return error_reply(400, "INVALID_EMAIL", "E-mail is required");
      // The code comes from the counter: with next_id at 5, 5 × 7919 = 39595 gives "039595"; a new
      // request replaces the earlier code.
      codes[email] = fmt::format("{:06d}", (next_id++ * 7919) % 1000000);
      if (log) log("mail to " + email + ": your code is " + codes[email]);
      return json_reply(200, Json{{"ok", true}});
    }
    if (m == "POST" && path == "/api/auth/email/verify-code") {
      std::string email = text_or(body, "email");
      // The code is single-use: it is erased on success, and an account with no password is
      // created if none exists.
      auto it = codes.find(email);
      if (it == codes.end() || it->second != text_or(body, "code"))
        return error_reply(400, "INVALID_CODE", "Code expired or wrong");
      codes.erase(it);
      ensure_account(email);
      return session_reply(email);
    }
    if (m == "POST" && path == "/api/auth/demo-login") {
      if (!options.demo_login) return error_reply(403, "DEMO_DISABLED", "Demo sign-in is not offered");
      Account& demo = ensure_account(options.demo_email);
      if (demo.display_name.empty()) demo.display_name = "Demo";
      return session_reply(options.demo_email);
    }
    if (m == "GET" && path == "/console") {
      std::string target = fmt::format("http://127.0.0.1:{}/auth/callback?state={}", query_param(request.target, "desktop_port"),
                                       query_param(request.target, "desktop_state"));
      if (console_error) {
        target += "&error=" + url_escape(*console_error);
      } else if (console_email) {
        Account& a = ensure_account(*console_email);
        target += "&token=" + url_escape(new_token(a.email)) + "&email=" + url_escape(a.email);
        if (!a.display_name.empty()) target += "&name=" + url_escape(a.display_name);
      } else {
        target += "&error=no_account";
      }
      ServedResponse r;
      r.status = 302;
      r.content_type = "text/html";
      r.headers["Location"] = target;
      r.body = "<a href=\"" + target + "\">continue</a>";
      return r;
    }

    // Everything below needs a signed-in account.
    const Account* account = bearer_account(request);
    // Unsigned requests get 401 under /api/ and 404 elsewhere.
    if (account == nullptr && path.rfind("/api/", 0) == 0)
      return error_reply(401, "UNAUTHORIZED", "Sign-in required");
    if (account == nullptr) return error_reply(404, "NOT_FOUND", "No such page");
    Account& me = accounts.at(account->email);

    if (m == "GET" && path == "/api/auth/me") return json_reply(200, Json{{"user", user_json(me)}});
    if (m == "GET" && path == "/api/v1/devices") {
      Json list = Json::array();
      for (auto& [id, d] : devices)
        if (d["owner"] == me.email) list.push_back(device_view(d));
      return json_reply(200, Json{{"devices", list}});
    }
    if (m == "GET" && path == "/api/v1/credits/summary")
      return json_reply(200, Json{{"summary", {{"balance", me.credits}, {"total_earned", me.earned}, {"total_spent", me.spent}}}});
    // A voucher is removed on first use, so a second redemption by any account gets 404.
    if (m == "POST" && path == "/api/v1/credits/redeem") {
      std::string code = text_or(body, "code");
      auto it = vouchers.find(code);
      if (it == vouchers.end()) return error_reply(404, "VOUCHER_NOT_FOUND", "Voucher code not found");
      std::int64_t added = it->second;
      vouchers.erase(it);
      me.credits += added;
      me.earned += added;
      return json_reply(200, Json{{"ok", true}, {"credits_added", added}, {"credits_balance", me.credits}});
    }
    // Both the given and the stored addresses are normalised before comparing, so a device added
    // as "AA-BB-…" is found; a device of another owner gives 409.
    if (m == "POST" && path == "/api/v1/devices/bind-direct") {
      std::string mac = lower_mac(text_or(body, "device_mac"));
      if (mac.size() != 17) return error_reply(400, "INVALID_MAC", "device_mac is required");
      Json* existing = nullptr;
      for (auto& [id, d] : devices)
        if (lower_mac(d.value("device_mac", "")) == mac) existing = &d;
      if (existing && (*existing)["owner"] != me.email)
        return error_reply(409, "DEVICE_ALREADY_BOUND", "Device already bound to another account");
      std::int64_t bonus = 0;
      // Only the first bind of an address earns first_bind_bonus; a rebind by its owner just
      // updates the fields below and reports a bonus of 0.
      if (!existing) {
        std::string id = fmt::format("dev-{}", next_id++);
        devices[id] = Json{{"id", id}, {"device_mac", mac}, {"owner", me.email}, {"online", false}};
        existing = &devices[id];
        bonus = options.first_bind_bonus;
        me.credits += bonus;
        me.earned += bonus;
      }
      for (const char* key : {"sku", "fw_variant", "fw_version", "nickname", "avatar_id", "role_preset"})
        if (body.contains(key)) (*existing)[key] = body[key];
      Json reply{{"ok", true}, {"device", device_view(*existing)}, {"bonus_awarded", bonus}, {"credits_balance", me.credits}};
      // Each bind of this variant issues a new credential and replaces the earlier one for the
      // address: with next_id at 12 and an address ending in "0f" it is "dt-12-0f".
      if (text_or(body, "fw_variant") == "parley-clock") {
        std::string credential = fmt::format("dt-{}-{}", next_id++, mac.substr(mac.size() - 2));
        device_tokens[mac] = credential;
        reply["device_token"] = credential;
      }
      return json_reply(200, reply);
    }
    if (m == "PATCH" && path.rfind("/api/v1/devices/", 0) == 0) {
      std::string id = percent_decode(path.substr(std::string("/api/v1/devices/").size()), false);
      auto it = devices.find(id);
      // A device of another account answers 404, the same as a missing one.
      if (it == devices.end() || it->second["owner"] != me.email) return error_reply(404, "DEVICE_NOT_FOUND", "No such device");
      if (!body.is_object()) return error_reply(400, "INVALID_BODY", "A JSON object is required");
      // A cloud that lists the alias spellings also takes them.
      const std::map<std::string, std::string> canonical = {
          {"mac", "device_mac"}, {"voice", "tts_voice"}, {"persona", "system_prompt"}};
      for (auto& [key, value] : body.items()) {
        if (key == "id" || key == "owner") continue;
        auto alias = canonical.find(key);
        // id and owner are never overwritten; an alias key is stored under its canonical name only
        // while alias spellings are on, otherwise under itself.
        it->second[alias_spellings && alias != canonical.end() ? alias->second : key] = value;
      }
      return json_reply(200, Json{{"ok", true}, {"device", device_view(it->second)}});
    }
    return error_reply(404, "NOT_FOUND", "No such route");
  }
};

FakeCloud::FakeCloud(FakeCloudOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
  auto state = state_;
  // Each handler holds its own shared_ptr, so State lives as long as the server's handlers do.
  server_ = std::make_unique<HttpServer>([state](const ServedRequest& r) { return state->handle(r); }, options.port);
  server_->set_websocket_handler([state](const ServedRequest& upgrade, WebSocketConnection& connection) {
    {
      std::lock_guard lock(state->mutex);
      if (state->log) state->log("WS " + upgrade.target.substr(0, upgrade.target.find('?')));
    }
    // Called after the lock is dropped, so the state mutex is not held while a socket is served.
    state->services.serve_realtime_socket(upgrade, connection);
  });
}

void FakeCloud::edit_services(const std::function<void(FakeCloudServices&)>& edit) {
  std::lock_guard lock(state_->mutex);
  edit(state_->services);
}

std::vector<std::string> FakeCloud::realtime_socket_tickets() const {
  // The tickets have their own mutex and do not need the state mutex.
  std::lock_guard lock(state_->services.socket_mutex);
  return state_->services.socket_tickets;
}

FakeCloud::~FakeCloud() {
  // Released first so that no handler is still blocked in a hold when the server stops.
  release_all();
  server_->stop();
}

std::string FakeCloud::base_url() const { return server_->base_url(); }
unsigned short FakeCloud::port() const { return server_->port(); }

// Overwrites the password, name and balance of an existing account, and sets its earned total
// equal to the balance.
std::string FakeCloud::add_account(const std::string& email, const std::string& password,
                                   const std::string& display_name, std::int64_t credits) {
  std::lock_guard lock(state_->mutex);
  State::Account& a = state_->ensure_account(email);
  a.password = password;
  a.display_name = display_name;
  a.credits = credits;
  a.earned = credits;
  return a.id;
}

std::string FakeCloud::sign_in_token(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  state_->ensure_account(email);
  return state_->new_token(email);
}

void FakeCloud::revoke_tokens(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->tokens.begin(); it != state_->tokens.end();)
    it = it->second == email ? state_->tokens.erase(it) : std::next(it);
}

std::int64_t FakeCloud::credits(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->accounts.find(email);
  return it == state_->accounts.end() ? 0 : it->second.credits;
}

void FakeCloud::set_providers_reply(Json reply) {
  std::lock_guard lock(state_->mutex);
  state_->providers_reply = std::move(reply);
}

std::optional<std::string> FakeCloud::mailed_code(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->codes.find(email);
  if (it == state_->codes.end()) return std::nullopt;
  return it->second;
}

std::string FakeCloud::add_device(const std::string& email, Json fields) {
  std::lock_guard lock(state_->mutex);
  state_->ensure_account(email);
  // A given id must be a string, or get throws; the fields are stored as given, with no MAC
  // normalisation, and replace any device with the same id.
  std::string id = fields.contains("id") ? fields["id"].get<std::string>() : fmt::format("dev-{}", state_->next_id++);
  fields["id"] = id;
  fields["owner"] = email;
  state_->devices[id] = std::move(fields);
  return id;
}

// Gives the stored spellings, not the alias view that the HTTP routes show.
std::vector<Json> FakeCloud::devices(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Json> out;
  for (auto& [id, d] : state_->devices)
    if (d["owner"] == email) {
      Json copy = d;
      copy.erase("owner");
      out.push_back(copy);
    }
  return out;
}

void FakeCloud::use_alias_spellings(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->alias_spellings = on;
}

// Keyed by the normalised address, lower case with colons.
std::optional<std::string> FakeCloud::issued_device_token(const std::string& mac) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->device_tokens.find(mac);
  if (it == state_->device_tokens.end()) return std::nullopt;
  return it->second;
}

void FakeCloud::add_voucher(const std::string& code, std::int64_t credits) {
  std::lock_guard lock(state_->mutex);
  state_->vouchers[code] = credits;
}

void FakeCloud::set_console_account(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  // Choosing an account clears any error, while set_console_error leaves the account, and the
  // error wins in /console.
  state_->console_email = email;
  state_->console_error.reset();
}

void FakeCloud::set_console_error(const std::string& error) {
  std::lock_guard lock(state_->mutex);
  state_->console_error = error;
}

void FakeCloud::fault(const std::string& method, const std::string& path, ServedResponse response, int times) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({method, path, std::move(response), times});
}

void FakeCloud::hold(const std::string& method, const std::string& path, int times) {
  std::lock_guard lock(state_->mutex);
  // Adds to any count already pending; the key must use the path without its query.
  state_->to_hold[method + " " + path] += times;
}

void FakeCloud::release_all() {
  std::lock_guard lock(state_->mutex);
  state_->to_hold.clear();
  ++state_->releases;
  state_->handled_changed.notify_all();
}

void FakeCloud::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

std::vector<ServedRequest> FakeCloud::requests() const { return server_->requests(); }

std::vector<ServedRequest> FakeCloud::requests_to(const std::string& method, const std::string& path) const {
  std::vector<ServedRequest> out;
  for (auto& r : server_->requests())
    if (r.method == method && path_of(r.target) == path) out.push_back(r);
  return out;
}

void FakeCloud::clear_requests() { server_->clear_requests(); }

bool FakeCloud::wait_for_requests(const std::string& method, const std::string& path, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Counts since the cloud started: clear_requests does not reset it, and held and faulted
  // requests are included.
  return state_->handled_changed.wait_for(lock, timeout, [&] { return state_->handled[method + " " + path] >= count; });
}

void FakeCloud::set_log(std::function<void(const std::string&)> log) {
  // The log is called while the state mutex is held, so it must not call back into this FakeCloud.
  std::lock_guard lock(state_->mutex);
  state_->log = std::move(log);
}

}  // namespace kh::test

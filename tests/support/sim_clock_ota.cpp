/*
 * Simulates the clock's two firmware slots: a shared block holds both slots, the running index and
 * the busy, hold and stop flags under one mutex, with one condition variable every waiter uses.
 * "ota_pull" starts a worker thread that downloads, verifies and installs into the slot not
 * running, publishing each step into the status's "ota_slots"; "ota_swap" switches slots at once.
 * Only one pull runs at a time, the destructor stops and joins the worker, and handlers registered
 * on the clock hold weak pointers so they answer {"ok":false} once this object is gone.
 */
#include "support/sim_clock_ota.h"

#include <chrono>
#include <mutex>

#include "link/semver.h"
#include "net/http_client.h"
#include "support/firmware_fixture.h"

namespace kh::test {

namespace {

using J = nlohmann::json;

// What the other slot holds at the start: the build before the running one ("2.4.1" -> "2.4.0"),
// or the running one again when there is none before it.
std::string previous_build(const std::string& version) {
  auto v = parse_semver(version);
  // A version that does not parse, has patch 0 or carries a pre-release part comes back unchanged,
  // so "3.0.0" gives both slots the same build.
  if (!v || v->patch == 0 || !v->pre_release.empty()) return version;
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch - 1);
}

bool loopback_url(const std::string& url) {
  for (const char* prefix : {"http://127.", "http://localhost:", "http://localhost/"})
    if (url.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

// Its records are nested in it: the class has external linkage, so the types of its members need it too.
struct SimClockOta::Shared {
  struct Slot {
    std::string partition;
    std::string variant;
    std::string version;
    bool valid = false;
  };

  SimClock* sim = nullptr;
  std::optional<SimClockModel> model;  // a handle on state the clock's handlers share
  SimOtaOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Slot slots[2];
  // Index of the running slot; the other one is always 1 - running.
  int running = 0;
  // busy covers a whole pull, from start_pull to finish; holding asks the pull to stop after each
  // report, and held says one is stopped now.
  bool busy = false;
  bool stopping = false;
  bool holding = false;
  bool held = false;
  std::thread worker;

  // Publishes the slots into the clock's status; call with `mutex` held.
  void publish(const J& pull) {
    const Slot& run = slots[running];
    const Slot& other = slots[1 - running];
    model->update([&](SimClockStatus& s) {
      s.fw_variant = run.variant;
      s.fw_version = run.version;
      // Starts from the members already reported, so keys set elsewhere survive; the pull members
      // given here are written last and overwrite their own keys.
      J report = s.ota_slots;
      report["ok"] = true;
      report["running_partition"] = run.partition;
      report["running_variant"] = run.variant;
      report["running_version"] = run.version;
      report["other_partition"] = other.partition;
      report["other_valid"] = other.valid;
      report["other_label"] = other.valid ? other.variant + " " + other.version : "";
      report["other_version"] = other.valid ? other.version : "";
      for (auto it = pull.begin(); it != pull.end(); ++it) report[it.key()] = it.value();
      s.ota_slots = report;
    });
  }

  // Waits `ms` unless the simulator stops; false when it stops.
  bool pause(std::unique_lock<std::mutex>& lock, int ms) {
    // wait_for with a predicate gives true as soon as stopping is set, so this returns true only
    // when the full pause passed.
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  void pull(std::string url) {
    std::unique_lock lock(mutex);
    // Fixed once per pull; a swap cannot change running meanwhile because it refuses while busy.
    const int target = 1 - running;
    auto report = [&](const std::string& state, int progress, std::size_t received, std::size_t total,
                      const std::string& error) {
      publish({{"pull_state", state}, {"pull_progress", progress}, {"pull_received_kb", received / 1024},
               {"pull_total_kb", total / 1024}, {"pull_target", slots[target].partition}, {"pull_error", error}});
      if (!holding) return;
      held = true;
      changed.notify_all();
      // The wait releases the mutex, so release and the destructor can take it while the pull is
      // held; stopping also frees the pull.
      changed.wait(lock, [&] { return !held || stopping; });
    };
    auto finish = [&] {
      busy = false;
      changed.notify_all();
    };
    report("downloading", 0, 0, 0, "");
    if (!loopback_url(url)) {
      report("error", 0, 0, 0, "image_url_not_reachable");
      return finish();
    }
    // The lock is dropped during the fetch so a slow or timing-out download does not block
    // wait_held, wait_idle, release or the refusal of other commands.
    lock.unlock();
    HttpRequest request;
    request.url = url;
    auto fetched = http_fetch(HttpClientConfig{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), false,
                                               false},
                              request);
    lock.lock();
    if (!fetched || !fetched->success()) {
      report("error", 0, 0, 0, "download_failed");
      return finish();
    }
    const std::string image = fetched->body;
    // The slot is being overwritten: whatever it held is gone.
    slots[target].valid = false;
    for (int percent : {25, 50, 75, 100}) {
      // With a 10000-byte image, the 25 percent report gives 2500 bytes received, shown as 2 KB of
      // a 9 KB total.
      report("downloading", percent, image.size() * percent / 100, image.size(), "");
      if (!pause(lock, options.step_ms)) return finish();
    }
    report("verifying", 100, image.size(), image.size(), "");
    // A pause cut short by stopping leaves the report at its last step, without reaching idle.
    if (!pause(lock, options.step_ms)) return finish();
    auto named = read_firmware_image(image);
    if (!named) {
      report("error", 100, image.size(), image.size(), "image_verify_failed");
      return finish();
    }
    slots[target].variant = named->first;
    slots[target].version = named->second;
    slots[target].valid = true;
    report("rebooting", 100, image.size(), image.size(), "");
    if (!pause(lock, options.step_ms)) return finish();
    // The running index switches before the power cycle, so the report that follows names the new
    // slot as running.
    running = target;
    sim->power_cycle(0, options.restart_down_ms);
    report("idle", 100, image.size(), image.size(), "");
    finish();
  }

  J start_pull(const J& request) {
    std::lock_guard lock(mutex);
    // Refused while a pull runs, so at most one worker exists at a time.
    if (busy) return {{"ok", false}, {"error", "ota_busy"}};
    const std::string url = request.is_object() ? request.value("url", "") : "";
    if (url.empty()) return {{"ok", false}, {"error", "missing_url"}};
    // busy is set under the lock before the thread starts, so a second request arriving before the
    // worker runs is refused too.
    busy = true;
    if (worker.joinable()) worker.join();  // the previous pull has let go of the lock: it has ended
    worker = std::thread([this, url] { pull(url); });
    return {{"ok", true}, {"state", "downloading"}};
  }

  J swap() {
    std::lock_guard lock(mutex);
    if (busy) return {{"ok", false}, {"error", "ota_busy"}};
    // Both slots start valid, so a swap succeeds until a pull leaves the other slot invalid.
    if (!slots[1 - running].valid) return {{"ok", false}, {"error", "other_slot_invalid"}};
    running = 1 - running;
    publish({{"pull_state", "idle"}});
    sim->power_cycle(0, options.restart_down_ms);
    return {{"ok", true}, {"running_partition", slots[running].partition}};
  }
};

SimClockOta::SimClockOta(SimClock& sim, SimClockModel& model, SimOtaOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->sim = &sim;
  shared_->model = model;
  shared_->options = options;
  const SimClockStatus status = model.status();
  // Slot 0 runs at start and matches what the clock already reports; slot 1 holds the build before
  // it.
  shared_->slots[0] = {"ota_0", status.fw_variant, status.fw_version, true};
  shared_->slots[1] = {"ota_1", status.fw_variant, previous_build(status.fw_version), true};
  {
    std::lock_guard lock(shared_->mutex);
    // The status carries an idle pull with no progress or error before any command arrives.
    shared_->publish({{"pull_state", "idle"}, {"pull_progress", 0}, {"pull_error", ""}});
  }
  std::weak_ptr<Shared> weak = shared_;
  sim.on_mcp("ota_pull", [weak](const J& command) -> J {
    auto s = weak.lock();
    return s ? s->start_pull(command) : J{{"ok", false}};
  });
  sim.on_mcp("ota_swap", [weak](const J&) -> J {
    auto s = weak.lock();
    return s ? s->swap() : J{{"ok", false}};
  });
  sim.on_http("POST", "/api/system/ota-pull", [weak](const ServedRequest& request) {
    auto s = weak.lock();
    // A body that is not JSON parses to a discarded value, which start_pull treats like a missing
    // URL.
    J reply = s ? s->start_pull(J::parse(request.body, nullptr, false)) : J{{"ok", false}};
    return ServedResponse{200, "application/json", reply.dump()};
  });
  sim.on_http("POST", "/api/system/ota-swap", [weak](const ServedRequest&) {
    auto s = weak.lock();
    J reply = s ? s->swap() : J{{"ok", false}};
    return ServedResponse{200, "application/json", reply.dump()};
  });
}

SimClockOta::~SimClockOta() {
  {
    std::lock_guard lock(shared_->mutex);
    // Setting stopping under the lock and then notifying wakes a pull waiting in a pause or held
    // at a report, so the join below does not hang when a test never calls release.
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
}

void SimClockOta::hold_reports(bool hold) {
  std::lock_guard lock(shared_->mutex);
  // Turning holding off does not free a pull already held; release does that.
  shared_->holding = hold;
}

bool SimClockOta::wait_held(int timeout_ms) const {
  std::unique_lock lock(shared_->mutex);
  // Returns true at once when a pull is already held.
  return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return shared_->held; });
}

void SimClockOta::release() {
  {
    std::lock_guard lock(shared_->mutex);
    // The held pull goes on once notified; with holding still on it stops again at its next
    // report.
    shared_->held = false;
  }
  shared_->changed.notify_all();
}

bool SimClockOta::wait_idle(int timeout_ms) const {
  std::unique_lock lock(shared_->mutex);
  // True at once when no pull was ever started.
  return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !shared_->busy; });
}

}  // namespace kh::test

// The clock's USB line protocol: finding a marker among the clock's log lines, and whole MCP
// exchanges against the simulated clock on a pseudo-terminal (write the frame, read lines until
// the acknowledgement, decode its JSON or its Base64 configuration).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <thread>

#include "link/base64.h"
#include "link/hil_protocol.h"
#include "state/link_state.h"
#include "link/usb_serial.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMarker = "@@HIL_PONG:";
const std::string kMarkerLine = "I (90210) hil: @@HIL_PONG:OK@@\r\n";

// Clock log output of about `bytes`, in lines of about `line_bytes` (0: no line feed at all, as
// a crashed clock dumping memory sends).
std::string clock_log(std::size_t bytes, std::size_t line_bytes) {
  std::string out;
  out.reserve(bytes + line_bytes + 64);
  for (int n = 0; out.size() < bytes; ++n) {
    std::string line = "I (" + std::to_string(1000 + n) + ") wifi: sta rssi -" + std::to_string(40 + n % 30) + " ";
    std::size_t want = line_bytes == 0 ? bytes : line_bytes;
    while (line.size() + 2 < want && out.size() + line.size() < bytes) line += "0123456789abcdef"[line.size() % 16];
    out += line;
    if (line_bytes != 0) out += "\r\n";
  }
  return out;
}

// A port whose device is never touched: everything the scan needs is already in the buffer. The
// running hub reads at most 512 bytes before it takes the lines out again, so only a long partial
// line makes the buffer big; a buffer full of short lines is the upper bound of the scan's cost.
void BM_MarkerInPendingBuffer(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto line_bytes = static_cast<std::size_t>(state.range(1));
  const std::string buffered = clock_log(bytes, line_bytes) + kMarkerLine;
  kh::OpenSerialPort port;
  for (auto _ : state) {
    port.pending = buffered;  // a copy per round; small next to the scan
    auto found = kh::wait_for_serial_marker(port, kMarker, milliseconds(1000));
    if (!found || !found->has_value()) {
      state.SkipWithError("marker not found");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffered.size()));
}
BENCHMARK(BM_MarkerInPendingBuffer)
    ->ArgsProduct({{4 << 10, 32 << 10, 120 << 10}, {64, 1024}})
    ->Unit(benchmark::kMicrosecond);

// The simulated clock with one port of it held open for a whole benchmark.
struct OpenClock {
  kh::test::ScratchDir scratch;
  kh::DeviceLinkState link = kh::test::loopback_link_state(scratch.path());
  kh::test::SimClock sim;
  std::string error;

  OpenClock() {
    auto port = kh::ensure_serial_port(link.usb, sim.pty_path());
    if (!port) error = port.error();
  }
  ~OpenClock() { kh::close_serial_port(link.usb); }

  template <class F>
  auto with_port(F&& body) {
    return kh::with_serial_port(link.usb, std::forward<F>(body));
  }
};

// The same log text arriving through the pseudo-terminal in the driver's chunks, the marker last.
void BM_MarkerThroughPty(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto line_bytes = static_cast<std::size_t>(state.range(1));
  const std::string stream = clock_log(bytes, line_bytes) + "\n" + kMarkerLine;
  OpenClock clock;
  if (!clock.error.empty()) {
    state.SkipWithError(clock.error.c_str());
    return;
  }
  auto done = clock.with_port([&](kh::OpenSerialPort& port) -> kh::Status {
    for (auto _ : state) {
      kh::discard_serial_input(port);
      std::thread sender([&] { clock.sim.send_serial(stream); });
      auto found = kh::wait_for_serial_marker(port, kMarker, milliseconds(5000));
      sender.join();
      if (!found) return kh::fail(found.error());
      if (!found->has_value()) return kh::fail("marker not found");
    }
    return {};
  });
  if (!done) state.SkipWithError(done.error().c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_MarkerThroughPty)
    ->ArgsProduct({{4 << 10, 120 << 10}, {64, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

nlohmann::json reply_of_size(std::size_t bytes) {
  nlohmann::json reply = {{"ok", true}, {"items", nlohmann::json::array()}};
  for (int i = 0; reply.dump().size() < bytes; ++i)
    reply["items"].push_back({{"id", i}, {"title", "提醒 " + std::to_string(i)}, {"done", i % 3 == 0}});
  return reply;
}

// One MCP exchange per round on the open port, each checked against the reply it must give.
void run_exchanges(benchmark::State& state, OpenClock& clock, const nlohmann::json& command, bool wait_for_config,
                   const nlohmann::json& expected) {
  auto done = clock.with_port([&](kh::OpenSerialPort& port) -> kh::Status {
    for (auto _ : state) {
      auto got = kh::b64_mcp_exchange(port, command, 2000, wait_for_config);
      if (!got) return kh::fail(got.error());
      if (*got != expected) return kh::fail("unexpected reply " + got->dump());
      state.PauseTiming();
      clock.sim.clear_records();  // the simulator keeps every frame otherwise
      state.ResumeTiming();
    }
    return {};
  });
  if (!done) state.SkipWithError(done.error().c_str());
}

// One MCP command and its echo acknowledgement carrying a JSON reply of `range(0)` bytes.
void BM_McpExchangeAck(benchmark::State& state) {
  OpenClock clock;
  if (!clock.error.empty()) {
    state.SkipWithError(clock.error.c_str());
    return;
  }
  const auto reply = reply_of_size(static_cast<std::size_t>(state.range(0)));
  clock.sim.on_mcp("list", [&](const nlohmann::json&) { return reply; });
  const nlohmann::json command = {{"action", "list"}, {"filter", "today"}};
  run_exchanges(state, clock, command, false, reply);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.dump().size()));
}
BENCHMARK(BM_McpExchangeAck)->Arg(16)->Arg(8 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The configuration read: the clock answers with its document in Base64 ("@@CONFIG_JSON:"),
// preceded by log lines.
void BM_McpExchangeConfig(benchmark::State& state) {
  OpenClock clock;
  if (!clock.error.empty()) {
    state.SkipWithError(clock.error.c_str());
    return;
  }
  nlohmann::json document = {{"schema", "kalvory.device.config.v1"},
                             {"system", {{"ui_lang", "zh-CN"}, {"brightness_pct", 80}}},
                             {"persona", {{"avatar_id", "deva"}, {"custom_name", "小钟"}}},
                             {"audio", {{"poetic_custom_text", std::string(200, 'x')}}}};
  document["imported_chime"] = kh::base64_encode(std::string(static_cast<std::size_t>(state.range(0)), '\x5a'));
  const std::string log = clock_log(2048, 80);
  clock.sim.on_serial("MCP:get_config", [&](const kh::test::SimSerialRequest&) {
    return kh::test::SimReply{{log, 0, false}, kh::test::sim_config_json(document)};
  });
  const nlohmann::json command = {{"action", "get_config"}};
  run_exchanges(state, clock, command, true, document);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpExchangeConfig)->Arg(0)->Arg(12 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The pure steps of a command frame.
void BM_McpActionText(benchmark::State& state) {
  const nlohmann::json command = {{"action", "notify"},
                                  {"title", "构建完成"},
                                  {"message", std::string(static_cast<std::size_t>(state.range(0)), 'm')}};
  for (auto _ : state) benchmark::DoNotOptimize(kh::mcp_action_text(command));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpActionText)->Arg(32)->Arg(4 << 10);

void BM_FrameTextSafe(benchmark::State& state) {
  const std::string text = "SIM_SET_LANG:" + std::string(static_cast<std::size_t>(state.range(0)), 'z');
  for (auto _ : state) benchmark::DoNotOptimize(kh::hil_frame_text_safe(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_FrameTextSafe)->Arg(32)->Arg(4 << 10);

}  // namespace

/*
 * Describes the clock's hardware tools to the front end: the fixed catalogue, which tools are
 * switched off, a log of recent calls, and how well the configured model is expected to handle
 * tool calling. The switched-off ids persist in clock_tools.json in the app data directory, while
 * the recent calls live only in a process-wide cell. clock_tools_state_json joins these. It
 * recomputes each catalogue entry's enabled flag from the file on every call, so the catalogue's
 * own true values act only as defaults.
 */
#include "copilot/clock_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "state/app_state.h"
#include "core/json_limits.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/json_record.h"

namespace kh {
namespace {

using nlohmann::ordered_json;

// ordered_json fixes this key order in the output.
ordered_json tool_call_json(const ClockToolCall& call) {
  return ordered_json{{"timestamp", call.timestamp},
                      {"tool", call.tool},
                      {"args", call.args},
                      {"ok", call.ok},
                      {"summary", call.summary}};
}

ordered_json readiness_json(const ModelReadiness& r) {
  ordered_json out;
  out["tier"] = r.tier;
  out["model_label"] = r.model_label;
  // An unknown model size is sent as null.
  out["params_b"] = r.params_b ? ordered_json(*r.params_b) : ordered_json(nullptr);
  out["max_recommended_tools"] = r.max_recommended_tools;
  out["advice_zh"] = r.advice_zh;
  out["advice_en"] = r.advice_en;
  return out;
}

ordered_json tool_json(const ClockTool& tool) {
  return ordered_json{{"id", tool.id},
                      {"name", tool.name},
                      {"description", tool.description},
                      {"category", tool.category},
                      {"enabled", tool.enabled},
                      {"sample_args", tool.sample_args}};
}

}  // namespace

ordered_json serialize_clock_tool_call(const ClockToolCall& call) { return tool_call_json(call); }

// A function-local static, made on first use and shared by every application state in the process.
Cell<std::vector<ClockToolCall>>& clock_tool_call_log() {
  static Cell<std::vector<ClockToolCall>> log;
  return log;
}

// Newest first: each call goes in at the front, and entries beyond kClockToolCallLimit are cut
// from the end.
void record_clock_tool_call(ClockToolCall call) {
  clock_tool_call_log().write([&](std::vector<ClockToolCall>& calls) {
    calls.insert(calls.begin(), std::move(call));
    if (calls.size() > kClockToolCallLimit) calls.resize(kClockToolCallLimit);
  });
}

// Every entry starts enabled. sample_args shows the shape of the arguments each tool takes.
std::vector<ClockTool> clock_tool_catalogue() {
  using J = ordered_json;
  return {
      {"set_alarm", "定闹钟 (set_alarm)", "设置单次/每天/工作日闹钟，持久化到 TF 卡与 NVS", "clock", true,
       J{{"hour", 7}, {"minute", 30}, {"repeat", "once"}, {"label", "起床提醒"}}},
      {"list_alarms", "查闹钟 (list_alarms)", "读取闹钟当前已设定的闹钟与倒计时状态", "clock", true, J::object()},
      {"set_timer", "倒计时 / 番茄钟 (set_timer)", "启动指定分钟或秒数的倒计时提醒（到点响铃）", "clock", true,
       J{{"minutes", 5}, {"label", "专注倒计时"}}},
      {"read_environment", "读温湿度 (read_environment)", "读取板载 CHT8325 传感器实时室内温度与湿度", "sensor", true,
       J::object()},
      {"set_volume", "调音量 (set_volume)", "调节闹钟喇叭音量 (0-100%) 或静音", "device", true,
       J{{"volume", 75}, {"muted", false}}},
      {"set_brightness", "调亮度 (set_brightness)", "调节 2.8 寸 IPS 屏幕背光亮度 (10-100%)", "device", true,
       J{{"brightness", 80}}},
      {"start_recording", "开启 TF 卡录音 (start_recording)", "启动 16kHz 长时录音并写入 256MB TF 卡", "recorder", true,
       J::object()},
      {"stop_recording", "停止录音 (stop_recording)", "停止并保存当前 TF 卡录音文件", "recorder", true, J::object()},
  };
}

std::filesystem::path clock_tools_path() { return app_data_dir() / "clock_tools.json"; }

// A missing or unparsable file, a non-object document or a missing "disabled" array all give an
// empty set, which means every tool is enabled. Non-string array members are skipped.
std::set<std::string> load_disabled_clock_tools() {
  std::set<std::string> disabled;
  auto text = read_file(clock_tools_path());
  if (!text) return disabled;
  nlohmann::json doc = parse_outside_json(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return disabled;
  auto it = doc.find("disabled");
  if (it == doc.end() || !it->is_array()) return disabled;
  for (const auto& id : *it) {
    if (id.is_string()) disabled.insert(id.get<std::string>());
  }
  return disabled;
}

// The read, change and rewrite happen under a function-local mutex, which orders callers within
// this process only.
Status set_clock_tool_enabled(const std::string& tool_id, bool enabled) {
  // Command bodies run side by side: two switches read, changed and rewritten at once would lose
  // one of the changes.
  static std::mutex file_lock;
  std::lock_guard<std::mutex> hold(file_lock);
  std::set<std::string> disabled = load_disabled_clock_tools();
  // The id is trimmed before use. The file is rewritten even when the change leaves the set as it
  // was.
  const std::string id = trim(tool_id);
  if (enabled) disabled.erase(id);
  else disabled.insert(id);
  if (auto made = create_dir_all(app_data_dir()); !made) return fail("Failed creating data dir: " + made.error());
  // A std::set of texts is already in ascending byte order.
  std::string text;
  try {
    // The file always has the form {"disabled": [ids...]}.
    text = json_record::dump_pretty(nlohmann::json{{"disabled", std::vector<std::string>(disabled.begin(), disabled.end())}});
  } catch (const std::exception& e) {
    return fail(std::string("Serialize error: ") + e.what());
  }
  if (auto written = write_file_atomic(clock_tools_path(), text); !written)
    return fail("Write clock_tools.json failed: " + written.error());
  return {};
}

// Splits the lower-cased name at every character other than a letter, digit or dot, and returns
// the first part that reads as a size. For example, "qwen2.5:7b" splits into "qwen2.5", which does
// not end in b, and "7b", giving 7. "llama3.1-70b" gives 70.
std::optional<double> model_size_from_name(const std::string& ollama_model) {
  const std::string name = ascii_lower(trim(ollama_model));
  auto counts = [](std::string_view token) -> std::optional<double> {
    // At least one character must come before the final "b".
    if (token.size() < 2 || token.back() != 'b') return std::nullopt;
    std::string_view number = token.substr(0, token.size() - 1);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole part before "b" must parse as a number, so "q4b" is refused.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // Keeps sizes in (0.1, 1000]. Written as a negation, the test also refuses a parsed NaN, and
    // infinity fails the upper bound.
    if (!(value > 0.1 && value <= 1000)) return std::nullopt;
    return value;
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool separator = i == name.size() || !(std::isalnum(static_cast<unsigned char>(name[i])) || name[i] == '.');
    if (!separator) continue;
    if (i > start) {
      if (auto size = counts(std::string_view(name).substr(start, i - start))) return size;
    }
    start = i + 1;
  }
  return std::nullopt;
}

// The service name is compared trimmed and lower-cased. "openai", and every service other than
// "local", get fixed optimal entries with no size; only "local" is judged from the model name.
ModelReadiness model_readiness_for(const std::string& ai_service, const std::string& ollama_model) {
  const std::string service = ascii_lower(trim(ai_service));
  if (service == "openai") {
    return {"optimal", "OpenAI Ownkey (gpt-4o-mini)", std::nullopt, 8,
            "自带 OpenAI Key 工具调用准确率高、延迟低，可开启全套闹钟与录音工具。",
            "OpenAI Ownkey supports full hardware tool calling with low latency."};
  }
  if (service != "local") {
    return {"optimal", "Kalvory Cloud", std::nullopt, 8, "云端模型原生支持全套闹钟/倒计时/温湿度/录音工具调用。",
            "Cloud AI natively supports all clock, timer, sensor, and recorder tools."};
  }
  const std::string model = trim(ollama_model);
  ModelReadiness r;
  r.model_label = model.empty() ? "Ollama (local)" : "Ollama · " + model;
  r.params_b = model_size_from_name(ollama_model);
  // A name with no readable size is treated as the recommended tier with 6 tools.
  if (!r.params_b) {
    r.tier = "recommended";
    r.max_recommended_tools = 6;
    r.advice_zh = "建议使用 7B 以上本地模型（如 qwen2.5:7b / qwen3:8b）或云端模型以保证工具调用稳定。";
    r.advice_en = "Use a 7B+ local model (e.g. qwen2.5:7b / qwen3:8b) or Cloud model for reliable tool calls.";
    return r;
  }
  const double p = *r.params_b;
  // 14B and above is optimal (8 tools), 7B up to 14B is recommended (6), and smaller is limited
  // (3). For example, 3.8 is limited, and the limited advice prints it as "3.8B".
  if (p >= 14) {
    r.tier = "optimal";
    r.max_recommended_tools = 8;
    r.advice_zh = fmt::format("本地 {:.0f}B 模型 Function Calling 非常稳定，可全开全部闹钟工具。", p);
    r.advice_en = fmt::format("Local {:.0f}B model handles full tool calling reliably (all 8 tools recommended).", p);
  } else if (p >= 7) {
    r.tier = "recommended";
    r.max_recommended_tools = 6;
    r.advice_zh = fmt::format("本地 {:.0f}B 达到推荐起步线，建议开启 5~6 个核心工具（闹钟/倒计时/音量/录音）。", p);
    r.advice_en = fmt::format("Local {:.0f}B meets the recommended baseline (enable 5-6 core tools).", p);
  } else {
    r.tier = "limited";
    r.max_recommended_tools = 3;
    r.advice_zh = fmt::format(
        "当前本地模型仅 {}B (<7B)，多工具易出错，建议精简为 2~3 个工具或换用 qwen2.5:7b / 云端模型。", p);
    r.advice_en = fmt::format("Local {}B (<7B) may miss JSON tool schemas; keep 2-3 tools or switch to 7B+ / Cloud.", p);
  }
  return r;
}

ordered_json clock_tools_state_json(AppState& state) {
  const std::set<std::string> disabled = load_disabled_clock_tools();
  ordered_json tools = ordered_json::array();
  for (ClockTool tool : clock_tool_catalogue()) {
    tool.enabled = disabled.count(tool.id) == 0;
    tools.push_back(tool_json(tool));
  }
  ordered_json calls = ordered_json::array();
  for (const ClockToolCall& call : clock_tool_call_log().read_or({})) calls.push_back(tool_call_json(call));
  // These defaults are used when the settings cannot be read.
  std::string service = "kalvory";
  std::string model = "qwen2.5:7b";
  if (auto settings = state.settings.read()) {
    service = settings->ai_service;
    model = settings->ollama_model;
  }
  ordered_json out;
  out["tools"] = std::move(tools);
  out["recent_calls"] = std::move(calls);
  out["model_readiness"] = readiness_json(model_readiness_for(service, model));
  return out;
}

}  // namespace kh

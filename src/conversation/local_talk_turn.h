#pragma once
// One local-talk turn: pull the clock's recording, answer it (the Realtime intercom for "openai",
// else recognition, the chat router and synthesis), push the spoken reply while the clock still
// waits for it, and remember the exchange. A failed turn tells the clock it ended without a reply.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "chat/chat_router.h"
#include "conversation/local_talk_host.h"
#include "conversation/realtime_intercom.h"
#include "core/result.h"

namespace kh {

struct AppState;
struct DesktopSettings;

// Louder when quiet: peaks of 1 to 15999 are multiplied by min(16000 / peak, 12).
void apply_local_talk_gain(std::vector<std::int16_t>& samples);

// True while the clock still waits for this turn over this link.
bool local_talk_turn_still_current(AppState& state, const std::string& clock_key, const ClockIntercomLink& link,
                                   std::uint64_t seq);

void remember_local_talk_exchange(AppState& state, const std::string& memory_key, const std::string& user_text,
                                  const std::string& assistant_text);

// Where the OpenAI services are reached, and how long the Realtime branch may take for key,
// connection and exchange together (tests point them at local fakes and shorten the wait).
struct LocalTalkEndpoints {
  ChatEndpoints chat = default_chat_endpoints();
  std::string realtime_url = default_realtime_url();
  std::chrono::milliseconds realtime_budget = std::chrono::seconds(50);
};

Status run_local_talk_turn_at(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                              const ClockIntercomLink& link, std::uint64_t seq, const LocalTalkEndpoints& endpoints);

Status run_local_talk_turn(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                           const ClockIntercomLink& link, std::uint64_t seq);

// The task body: the turn, then the finish command when it failed and the clock still waits.
void run_local_talk_task(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                         const ClockIntercomLink& link, std::uint64_t seq);

// Spawns run_local_talk_task on the worker pool.
void start_local_talk_turn(AppState& state, const DesktopSettings& settings, const std::string& clock_key,
                           const ClockIntercomLink& link, std::uint64_t seq);

}  // namespace kh

#pragma once
// The announcement scenes and what a resolved scene does, numbered as they pass between the tick,
// the announcement queue and the audio scenes.
namespace kh {

enum class AnnouncementScene { done = 0, confirm = 1, notify = 2 };
// Scene plan modes: chime (also off, muted, quiet, mechanical), phrase, content, smart.
enum class ScenePlanMode { chime = 0, phrase = 1, content = 2, smart = 3 };

}  // namespace kh

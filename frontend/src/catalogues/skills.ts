// The copilot skills, in the order the characters view lists them; their texts are the table's
// `skill_<id>_title` and `skill_<id>_desc`.
export const SKILL_IDS = [
  "ai_summary_confirm",
  "terminal_dispatch",
  "alarm_pomodoro",
  "daily_briefing",
  "memo_intercom",
  "smart_desk_iot",
] as const;

export type SkillId = (typeof SKILL_IDS)[number];

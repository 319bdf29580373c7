// The records the back end sends and the front end shows. Field names are the back end's
// snake_case JSON keys; a reader treats a missing key as "not ready".

export interface DesktopSettings {
  clock_url: string;
  transport_mode: string;
  preferred_usb_port: string;
  language: string;
  auto_chime_on_stop: boolean;
  auto_tts_on_stop: boolean;
  auto_rich_card_on_reply: boolean;
  auto_inject_terminal: boolean;
  paste_to_frontmost_cursor: boolean;
  terminal_target: string;
  asr_mode: string;
  asr_locale: string;
  whisper_fallback_on_unauth: boolean;
  whisper_base_url: string;
  whisper_api_key: string;
  whisper_model: string;
  tts_mode: string;
  tts_voice: string;
  tts_rate: number;
  openai_tts_base_url: string;
  openai_tts_api_key: string;
  openai_tts_model: string;
  openai_tts_voice: string;
  cli_bin_path: string;
  use_npx: boolean;
  cloud_base_url: string;
  cloud_api_token: string;
  cloud_user_email: string;
  cloud_user_name: string;
  cloud_credits_balance: number;
  cloud_tts_voice: string;
  cloud_fallback_to_local: boolean;
  dismissed_cloud_voice_nudge: boolean;
  cloud_onboarding_prompted: boolean;
  realtime_voice_enabled: boolean;
  cloud_tts_provider: string;
  cloud_asr_provider: string;
  ai_service: string;
  ollama_base_url: string;
  ollama_model: string;
  realtime_transport_mode: string;
  lan_realtime_port: number;
  local_brain_target: string;
  openclaw_base_url: string;
  openclaw_api_token: string;
  openclaw_agent_id: string;
  active_device_sku: string;
  active_cloud_device_id: string;
  voice_duplex_mode: string;
  auto_summarize_preliminary: boolean;
  auto_speak_confirm_summary: boolean;
}

export interface DeviceIdentityV1 {
  sku: string;
  fw_id: string;
  fw_version: string;
  device_id: string;
}

export interface DeviceSystemConfigV1 {
  ui_lang: string;
  brightness_pct: number;
  time_24h: boolean;
  tz_offset_min: number;
}

export interface DeviceControlsConfigV1 {
  knob_mode: string;
  knob_invert: boolean;
  auto_expand_on_turn: boolean;
}

export interface DevicePersonaConfigV1 {
  avatar_id: string;
  custom_name: string;
  custom_names: Record<string, string>;
}

export interface DeviceAudioConfigV1 {
  muted: boolean;
  volume_pct: number;
  signature_sound: string;
  custom_signature_notes: number[];
  custom_signature_timbre: string;
  custom_signature_tempo_ms: number;
  play_signature_on_done: boolean;
  play_poetic_voice_on_done: boolean;
  voice_lang: string;
  poetic_custom_text: string;
  sound_mode: string;
  voice_engine: string;
  system_voice_name: string;
  tts_voice_id: string;
  tts_provider_id: string;
  sfx_prompt: string;
  on_done_mode: string;
  stream_tts: boolean;
  on_confirm_mode: string;
  on_notify_mode: string;
  chime_before_voice: boolean;
  confirm_alert_sound: string;
  confirm_custom_text: string;
  notify_custom_text: string;
  // Kept by the back end; the front end passes them through untouched.
  partner_mode?: string;
  imported_chime?: boolean;
  signature_adpcm_bytes?: number;
  custom_voice_bytes?: number;
}

export interface DeviceConfigV1 {
  schema: string;
  device: DeviceIdentityV1;
  system: DeviceSystemConfigV1;
  controls: DeviceControlsConfigV1;
  persona: DevicePersonaConfigV1;
  audio: DeviceAudioConfigV1;
  sync_via?: string;
  synced_from_device?: boolean;
  updated_at?: string;
}

export interface CharacterProfile {
  id: string;
  nickname?: string;
  greeting?: string;
  tts_voice?: string;
  custom_png_b64?: string | null;
  [key: string]: unknown;
}

export interface LocalCharacterRole {
  id: string;
  name: string;
  [key: string]: unknown;
}

export interface CharacterStore {
  active_avatar_id: string;
  role_claude: string;
  role_codex: string;
  role_antigravity: string;
  profiles: CharacterProfile[];
  active_local_role_id?: string;
  local_roles?: LocalCharacterRole[];
  [key: string]: unknown;
}

export interface GlintSession {
  slot: number;
  session_id: string;
  agent: string;
  repo: string;
  event: string;
  summary: string;
  detail: string;
  next_step: string;
  risk_level: string;
  branch: string;
  tool: string;
  command: string;
  tokens: number;
  cost_cents: number;
  awaiting_permission: boolean;
  updated_at_s: number;
  content_seq: number;
}

export interface OtaSlots {
  pull_state?: string;
  pull_progress?: number;
  pull_target?: string;
  [key: string]: unknown;
}

export interface GlintState {
  connected: boolean;
  via: string;
  endpoint: string;
  usb_port: string;
  available_usb_ports: string[];
  fw_variant: string;
  fw_version: string;
  ui_state: string;
  fb_crc32: string;
  active_index: number;
  session_count: number;
  dark_quiet_mode: boolean;
  ambient_light_raw: number;
  confirm_pending: boolean;
  notification_seq: number;
  notification_msg: string;
  env_valid: boolean;
  env_sensor: string;
  temp_c: number;
  rh_pct: number;
  bat_raw: number;
  battery_mv: number;
  battery_pct: number;
  charging: boolean;
  pwr_sup: boolean;
  rwdt_armed: boolean;
  wifi_ssid: string;
  wifi_ip: string;
  is_ap: boolean;
  pomo_active: boolean;
  pomo_phase: string;
  pomo_preset_min: number;
  pomo_remaining_s: number;
  pomo_completed: number;
  chaching_active: boolean;
  chaching_amount: string;
  audio_ready: boolean;
  touch_ready: boolean;
  tts_enabled: boolean;
  rich_card_active: boolean;
  detail: string;
  volume: number;
  muted: boolean;
  voice_state: string;
  voice_clip_seq: number;
  voice_clip_bytes: number;
  voice_decision_seq: number;
  voice_decision: string;
  voice_transcript: string;
  avatar_id: string;
  avatar_name: string;
  avatar_greeting: string;
  avatar_mood: string;
  clock_hhmm: string;
  custom_avatar_ready: boolean;
  role_claude: string;
  role_codex: string;
  role_antigravity: string;
  running_partition: string;
  other_partition: string;
  other_valid: boolean;
  other_label: string;
  ota_base_url: string;
  device_mac: string;
  quillon_page: number;
  quillon_knob_mode: string;
  recorder_storage: string;
  recorder_active: boolean;
  sessions: GlintSession[];
  ota_slots: OtaSlots | null;
  last_error: string | null;
  // The USB port this account may not open, while that is why the clock cannot be reached there.
  usb_access_denied_port: string | null;
  // Sent by the back end only; absent until the first snapshot arrives.
  local_talk_seq?: number;
  local_talk_host_state?: string;
  task_image_waiting?: boolean;
  local_talk_role?: string;
  role_display_name?: string;
  local_talk_transport?: string;
  local_talk_turn_transport?: string;
  local_talk_lan_ready?: boolean;
  local_talk_lan_ws?: string;
  local_talk_lan_challenge?: string;
  partner_dialogue?: unknown;
  partner_dialogue_state?: string;
  device_paired?: boolean | null;
}

export interface MirrorFrame {
  width: number;
  height: number;
  rgba_b64: string;
  crc32: string;
  via: string;
}

export interface VoiceClipRecord {
  seq: number;
  wav_path: string;
  duration_ms: number;
  timestamp_iso: string;
  delivered: boolean;
  transcript: string;
  error?: string | null;
  [key: string]: unknown;
}

export interface CloudDevice {
  id: string;
  device_mac?: string;
  sku?: string;
  fw_variant?: string;
  fw_version?: string;
  nickname?: string;
  avatar_id?: string;
  system_prompt?: string;
  tts_voice?: string;
  language?: string;
  online?: boolean;
  last_seen_at?: string | null;
  prompt_key?: string;
  voice_key?: string;
  lang_key?: string;
}

export interface CloudAccountState {
  logged_in: boolean;
  cloud_base_url?: string;
  providers?: {
    email_password?: boolean;
    email_otp?: boolean;
    google_oauth?: boolean;
    demo_login?: boolean;
    demo_email?: string | null;
  };
  user?: { id?: string; email?: string; display_name?: string; credits_balance?: number } | null;
  devices?: CloudDevice[];
  credits?: {
    balance?: number;
    asr_rate_desc?: string;
    tts_rate_desc?: string;
    total_earned?: number | null;
    total_spent?: number | null;
  } | null;
}

export interface CloudProviderEntry {
  id: string;
  name: string;
  kind: string;
  enabled: boolean;
  badge?: string;
  description?: string;
}

export interface CloudVoiceEntry {
  id: string;
  label: string;
  locale: string;
  provider_id: string;
  gender?: string;
}

export interface CloudProvidersCatalog {
  ok: boolean;
  from_cloud: boolean;
  active_rtc_provider?: string;
  tts_providers: CloudProviderEntry[];
  asr_providers: CloudProviderEntry[];
  voices: CloudVoiceEntry[];
  voices_by_locale?: Record<string, CloudVoiceEntry[]>;
  error?: string | null;
}

export interface DetectedSystemLocale {
  ui_locale: string;
  asr_locale: string;
}

// The reply of device-facing commands.
export interface CommandResult {
  ok: boolean;
  via: string;
  detail: string;
  data: unknown;
}

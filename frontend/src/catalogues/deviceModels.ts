// The device models the hub knows, with the parts of the interface each one gets.
import type { Lang } from "../texts";

export type ModelId = "rz-40" | "rz-52" | "desk-sentry-bot" | "rz-63" | "qtm-20";

export interface ModelCapabilities {
  hasScreenMirror: boolean;
  hasRichCards: boolean;
  hasAiSlots: boolean;
  hasWorkshop: boolean;
  hasPomoAndAlarm: boolean;
  hasLocalRealtimeMic: boolean;
  hasDeviceAudioPush: boolean;
  hasIrRfSlots: boolean;
  hasRadarTracking: boolean;
  hasTunnelSkills: boolean;
}

export interface ModelTexts {
  name: string;
  subtitle: string;
  summary: string;
  badges: [string, string, string, string];
}

export interface DeviceModelProfile {
  sku: ModelId;
  shortCode: string;
  chipset: string;
  texts: Record<Lang, ModelTexts>;
  capabilities: ModelCapabilities;
}

type Flags = [boolean, boolean, boolean, boolean, boolean, boolean, boolean, boolean, boolean, boolean];
const FLAG_NAMES: (keyof ModelCapabilities)[] = [
  "hasScreenMirror",
  "hasRichCards",
  "hasAiSlots",
  "hasWorkshop",
  "hasPomoAndAlarm",
  "hasLocalRealtimeMic",
  "hasDeviceAudioPush",
  "hasIrRfSlots",
  "hasRadarTracking",
  "hasTunnelSkills",
];

function caps(flags: Flags): ModelCapabilities {
  const out = {} as ModelCapabilities;
  FLAG_NAMES.forEach((name, i) => (out[name] = flags[i]));
  return out;
}

const Y = true;
const N = false;

export const DEVICE_MODELS: readonly DeviceModelProfile[] = [
  {
    sku: "rz-40",
    shortCode: "R4",
    chipset: 'ESP32-S3 · 2.8" IPS',
    texts: {
      en: {
        name: "Kalvory R4 (All Firmware)",
        subtitle: '2.8" IPS Desk GLINT · Rotary Knob + E-Stop · Full Geek Suite',
        summary:
          "Supports live 320×240 mirror, Claude/Codex/Antigravity slots, Rich Card Studio, 1-click CLI hooks, Airflash firmware workshop, Quillon, Rastovel & Clock Deskbridge.",
        badges: ["320×240 Mirror", "AI Slots & Hooks", "Airflash Workshop", "Voice + ADPCM"],
      },
      "zh-CN": {
        name: "Kalvory R4（全固件）",
        subtitle: '2.8" IPS 桌面 GLINT · 旋钮 + 急停键 · 极客全家桶',
        summary:
          "支持 320×240 实时镜像、Claude/Codex/Antigravity 槽位、富卡片工作室、一键 CLI 钩子、Airflash 固件工坊、Quillon、Rastovel 与 Clock Deskbridge。",
        badges: ["320×240 镜像", "AI 槽位与钩子", "Airflash 工坊", "语音 + ADPCM"],
      },
      "zh-TW": {
        name: "Kalvory R4（全韌體）",
        subtitle: '2.8" IPS 桌面 GLINT · 旋鈕 + 急停鍵 · 極客全套件',
        summary:
          "支援 320×240 即時鏡像、Claude/Codex/Antigravity 槽位、富卡片工作室、一鍵 CLI 掛鉤、Airflash 韌體工坊、Quillon、Rastovel 與 Clock Deskbridge。",
        badges: ["320×240 鏡像", "AI 槽位與掛鉤", "Airflash 工坊", "語音 + ADPCM"],
      },
    },
    capabilities: caps([Y, Y, Y, Y, Y, Y, Y, N, N, N]),
  },
  {
    sku: "rz-52",
    shortCode: "RZ-52",
    chipset: "BK7258 · Hardware AEC",
    texts: {
      en: {
        name: "RZ-52 Voice Base (Headless)",
        subtitle: "Dual-Mic AEC Voice Base · Open .3MF Shells · Persona & Ownkey",
        summary:
          "Screenless companion speaker base focused on warm persona prompts, cloned voice playback, half/full-duplex conversation, and OpenClaw/Cloud voice routing.",
        badges: ["Headless Voice", "HW Dual-Mic AEC", ".3MF Shell Ready", "Cloned Voices"],
      },
      "zh-CN": {
        name: "RZ-52 语音底座（无屏）",
        subtitle: "双麦 AEC 语音底座 · 开放 .3MF 外壳 · 角色与专属按键",
        summary: "无屏陪伴音箱底座，专注温暖的角色提示、克隆音色播放、半双工/全双工对话，以及 OpenClaw/云端语音路由。",
        badges: ["无屏语音", "硬件双麦 AEC", ".3MF 外壳", "克隆音色"],
      },
      "zh-TW": {
        name: "RZ-52 語音底座（無螢幕）",
        subtitle: "雙麥 AEC 語音底座 · 開放 .3MF 外殼 · 角色與專屬按鍵",
        summary: "無螢幕陪伴音箱底座，專注溫暖的角色提示、克隆音色播放、半雙工/全雙工對話，以及 OpenClaw/雲端語音路由。",
        badges: ["無螢幕語音", "硬體雙麥 AEC", ".3MF 外殼", "克隆音色"],
      },
    },
    capabilities: caps([N, N, N, N, N, Y, Y, N, N, N]),
  },
  {
    sku: "desk-sentry-bot",
    shortCode: "SENTRY-BOT",
    chipset: "ESP32-S3 + 24GHz/60GHz Radar + Dual Servo",
    texts: {
      en: {
        name: "Desk Sentry Bot",
        subtitle: "Presence Radar + Pan/Tilt Servos · Pomodoro & Focus Guard",
        summary:
          "Tracks desk presence with 24GHz/60GHz radar and expressive servo gestures, syncing focus timers, gentle posture reminders, and voice copilot digests.",
        badges: ["24GHz/60GHz Radar", "Dual-Servo Gaze", "Focus Timer", "Voice Copilot"],
      },
      "zh-CN": {
        name: "桌面哨兵机器人",
        subtitle: "人体存在雷达 + 云台舵机 · 番茄钟与专注守护",
        summary: "用 24GHz/60GHz 雷达感知桌前状态，以舵机动作表达情绪，同步专注计时、温和的坐姿提醒与语音副驾摘要。",
        badges: ["24GHz/60GHz 雷达", "双舵机凝视", "专注计时", "语音副驾"],
      },
      "zh-TW": {
        name: "桌面哨兵機器人",
        subtitle: "人體存在雷達 + 雲台伺服馬達 · 番茄鐘與專注守護",
        summary: "以 24GHz/60GHz 雷達感知桌前狀態，用伺服馬達動作表達情緒，同步專注計時、溫和的坐姿提醒與語音副駕摘要。",
        badges: ["24GHz/60GHz 雷達", "雙伺服凝視", "專注計時", "語音副駕"],
      },
    },
    capabilities: caps([N, N, Y, N, Y, Y, Y, N, Y, N]),
  },
  {
    sku: "rz-63",
    shortCode: "RZ-63",
    chipset: "ESP32-S3 · 24-Slot IR/RF Transceiver",
    texts: {
      en: {
        name: "RZ-63 Local IR/RF Puck",
        subtitle: "24-Slot Local IR + Sub-GHz RF Control · USB + Rotary Variant",
        summary:
          "Controls AC, fans, lights, and studio gear offline via 24 learned IR/RF slots triggered directly by voice commands or AI skills.",
        badges: ["24 IR/RF Slots", "100% Local", "Smart Desk Skill", "USB-C / Rotary"],
      },
      "zh-CN": {
        name: "RZ-63 本地红外/射频遥控器",
        subtitle: "24 槽本地红外 + Sub-GHz 射频控制 · USB 与旋钮版",
        summary: "通过 24 个学习好的红外/射频槽位离线控制空调、风扇、灯光和工作室设备，可由语音指令或 AI 技能直接触发。",
        badges: ["24 个红外/射频槽", "完全本地", "智能桌面技能", "USB-C / 旋钮"],
      },
      "zh-TW": {
        name: "RZ-63 本機紅外線/射頻遙控器",
        subtitle: "24 槽本機紅外線 + Sub-GHz 射頻控制 · USB 與旋鈕版",
        summary: "透過 24 個學習好的紅外線/射頻槽位離線控制冷氣、風扇、燈光與工作室設備，可由語音指令或 AI 技能直接觸發。",
        badges: ["24 個紅外線/射頻槽", "完全本機", "智慧桌面技能", "USB-C / 旋鈕"],
      },
    },
    capabilities: caps([N, N, N, N, N, Y, N, Y, N, N]),
  },
  {
    sku: "qtm-20",
    shortCode: "QTM-20",
    chipset: "ESP32-S3 + ESP32-C3 · LAN Tunnel",
    texts: {
      en: {
        name: "QTM-20 Kalvory Lumen Relay",
        subtitle: "USB-C Agent LAN Tunnel · Lumen Gadgets SKILL.md & MCP Bridge",
        summary:
          "Bridges local coding agents, Lumen Gadgets skills, and smart home LAN endpoints through zero-cloud USB-C / OpenClaw MCP workflows.",
        badges: ["LAN Tunnel", "Lumen SKILL.md", "MCP Bridge", "Zero Cloud Required"],
      },
      "zh-CN": {
        name: "QTM-20 Kalvory Lumen 中继",
        subtitle: "USB-C 智能体局域网隧道 · Lumen Gadgets SKILL.md 与 MCP 桥接",
        summary: "通过零云端的 USB-C / OpenClaw MCP 工作流，连接本地编程智能体、Lumen Gadgets 技能与智能家居局域网端点。",
        badges: ["局域网隧道", "Lumen SKILL.md", "MCP 桥接", "无需云端"],
      },
      "zh-TW": {
        name: "QTM-20 Kalvory Lumen 中繼",
        subtitle: "USB-C 智慧體區域網路通道 · Lumen Gadgets SKILL.md 與 MCP 橋接",
        summary: "透過零雲端的 USB-C / OpenClaw MCP 工作流程，連接本機程式智慧體、Lumen Gadgets 技能與智慧家庭區域網路端點。",
        badges: ["區域網路通道", "Lumen SKILL.md", "MCP 橋接", "無需雲端"],
      },
    },
    capabilities: caps([N, N, Y, N, N, Y, N, N, N, Y]),
  },
];

const MODEL_ALIASES: Record<string, ModelId> = {
  "rz-52": "rz-52",
  rz52: "rz-52",
  bk7258: "rz-52",
  "voice-base": "rz-52",
  "rz-52-bk7258-base": "rz-52",
  "desk-sentry-bot": "desk-sentry-bot",
  "sentry-bot": "desk-sentry-bot",
  "watch-bot": "desk-sentry-bot",
  sentry: "desk-sentry-bot",
  "rz-63": "rz-63",
  rz63: "rz-63",
  "ir-rf-puck": "rz-63",
  "rz-63-ir-rf-puck": "rz-63",
  "ir-puck": "rz-63",
  "qtm-20": "qtm-20",
  qtm20: "qtm-20",
  "lumen-relay": "qtm-20",
  "lumen-nest": "qtm-20",
  "lumen-nest-hub": "qtm-20",
};

export function modelId(value?: string | null): ModelId {
  const text = (value ?? "").trim().toLowerCase().replace(/_/g, "-");
  return Object.prototype.hasOwnProperty.call(MODEL_ALIASES, text) ? MODEL_ALIASES[text] : "rz-40";
}

export function modelProfile(value?: string | null): DeviceModelProfile {
  const id = modelId(value);
  return DEVICE_MODELS.find((m) => m.sku === id)!;
}

export function modelTexts(profile: DeviceModelProfile, lang: Lang): ModelTexts {
  return profile.texts[lang] ?? profile.texts.en;
}

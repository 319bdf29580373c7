// The workshop view's pure rules: the device address that follows the clock, the macro merge and
// the display formats of recordings.
import type { MacroSlot } from "../../texts/macros";
import { DEFAULT_CLOCK_URL } from "../../state/defaults";

export interface AddressSource {
  connected: boolean;
  via: string;
  endpoint: string;
  wifi_ip: string;
  clock_url: string;
}

// The clock's LAN endpoint, else its Wi-Fi address, else the setting, else the default address.
export function currentDeviceAddress(s: AddressSource): string {
  if (s.connected && s.via.includes("http") && s.endpoint) {
    const piece = s.endpoint
      .split("·")
      .map((p) => p.trim())
      .find((p) => p.startsWith("http://") || p.startsWith("https://"));
    if (piece) return piece;
  }
  if (s.wifi_ip && s.wifi_ip !== "0.0.0.0") return `http://${s.wifi_ip}`;
  return s.clock_url || DEFAULT_CLOCK_URL;
}

// Six slots in template order: each the returned slot of that number, else the template's.
export function mergeMacros(template: readonly MacroSlot[], returned: unknown): MacroSlot[] {
  const bySlot = new Map<number, MacroSlot>();
  if (Array.isArray(returned)) {
    for (const item of returned) {
      if (typeof item !== "object" || item === null) continue;
      const m = item as Partial<MacroSlot>;
      if (typeof m.slot !== "number" || !Number.isInteger(m.slot) || m.slot < 0 || m.slot > 5) continue;
      bySlot.set(m.slot, {
        slot: m.slot,
        label: typeof m.label === "string" ? m.label : "",
        action: typeof m.action === "string" ? m.action : "hotkey",
        keys: typeof m.keys === "string" ? m.keys : "",
      });
    }
  }
  return template.map((t) => bySlot.get(t.slot) ?? { ...t });
}

// Rounded, non-negative seconds as mm:ss; minutes are not capped.
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(total / 60))}:${pad(total % 60)}`;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(2)} MB`;
}

// The argument `deviceUrl`: the trimmed address, or null so the back end picks its own.
export function deviceUrlArg(address: string): string | null {
  const trimmed = address.trim();
  return trimmed ? trimmed : null;
}

import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "./backend";
import { mirrorPixels, type MirrorFrame } from "./mirror";

// The parts of the settings and of the clock snapshot this page shows.
interface Settings {
  language: string;
  clock_url: string;
  transport_mode: string;
  ai_service: string;
}

interface ClockState {
  connected: boolean;
  via: string;
  fw_variant: string;
  fw_version: string;
  wifi_ssid: string;
  wifi_ip: string;
  battery_pct: number;
  charging: boolean;
  clock_hhmm: string;
  last_error: string | null;
}

function linkLabel(via: string): string {
  if (via === "usb") return "USB";
  if (via === "http") return "Wi-Fi";
  if (via === "usb+http") return "USB + Wi-Fi";
  return "Online";
}

export function App() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [clock, setClock] = useState<ClockState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [frame, setFrame] = useState<MirrorFrame | null>(null);
  const screen = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const stop = [
      listen<Settings>("glint://settings", setSettings),
      listen<ClockState>("glint://state", setClock),
      listen<MirrorFrame>("glint://mirror", setFrame),
    ];
    invoke<Settings>("get_settings").then(setSettings, (e) => setError(String(e)));
    invoke<ClockState>("get_device_state").then((state) => {
      setClock(state);
      // A connected clock's screen is fetched at once; later frames arrive as events.
      if (state.connected) invoke<MirrorFrame>("fetch_screen_mirror").then(setFrame, () => {});
    }, (e) => setError(String(e)));
    return () => stop.forEach((unlisten) => unlisten());
  }, []);

  useEffect(() => {
    const canvas = screen.current;
    const pixels = frame && mirrorPixels(frame);
    if (!canvas || !frame || !pixels) return;
    canvas.width = frame.width;
    canvas.height = frame.height;
    canvas.getContext("2d")?.putImageData(new ImageData(pixels, frame.width, frame.height), 0, 0);
  }, [frame]);

  return (
    <main>
      <h1>Kalvory Hub</h1>
      <section aria-label="Clock">
        <h2>Clock</h2>
        <p data-testid="connection">
          {clock === null
            ? "Checking…"
            : clock.connected
              ? `Connected (${linkLabel(clock.via)})`
              : "Offline"}
        </p>
        {clock?.connected && (
          <dl>
            <dt>Firmware</dt>
            <dd data-testid="firmware">
              {clock.fw_variant} {clock.fw_version}
            </dd>
            <dt>Wi-Fi</dt>
            <dd data-testid="wifi">{clock.wifi_ssid ? `${clock.wifi_ssid} (${clock.wifi_ip})` : "—"}</dd>
            <dt>Battery</dt>
            <dd data-testid="battery">
              {clock.battery_pct}%{clock.charging ? " (charging)" : ""}
            </dd>
            <dt>Clock face</dt>
            <dd data-testid="clock-time">{clock.clock_hhmm || "—"}</dd>
          </dl>
        )}
        {clock?.connected && frame && <canvas ref={screen} className="mirror" data-testid="mirror" />}
        {clock && !clock.connected && clock.last_error && <p className="muted">{clock.last_error}</p>}
      </section>
      <section aria-label="Settings">
        <h2>Settings</h2>
        {settings === null ? (
          <p>Loading…</p>
        ) : (
          <dl>
            <dt>Language</dt>
            <dd data-testid="language">{settings.language}</dd>
            <dt>Clock address</dt>
            <dd data-testid="clock-url">{settings.clock_url}</dd>
            <dt>Link</dt>
            <dd data-testid="transport">{settings.transport_mode}</dd>
            <dt>AI service</dt>
            <dd data-testid="ai-service">{settings.ai_service}</dd>
          </dl>
        )}
      </section>
      {error && (
        <p role="alert" data-testid="error">
          {error}
        </p>
      )}
    </main>
  );
}

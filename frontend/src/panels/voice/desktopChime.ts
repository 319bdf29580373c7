// Five short synthesised chimes played on this computer while the clock plays its own.
import { audioEngine } from "../../audio/playback";

type Tone = [freq: number, offset: number, duration: number, wave: OscillatorType, peak: number];

export const CHIME_TONES: Record<string, Tone[]> = {
  done: [
    [523.25, 0, 0.2, "triangle", 0.26],
    [659.25, 0.085, 0.21, "triangle", 0.26],
    [783.99, 0.17, 0.29, "sine", 0.32],
  ],
  confirm: [
    [587.33, 0, 0.14, "sine", 0.3],
    [880, 0.14, 0.22, "sine", 0.28],
  ],
  critical: [
    [880, 0, 0.1, "sine", 0.32],
    [440, 0.11, 0.1, "sine", 0.3],
    [880, 0.22, 0.1, "sine", 0.32],
    [440, 0.33, 0.14, "sine", 0.3],
  ],
  chaching: [
    [987.77, 0, 0.09, "triangle", 0.3],
    [1318.51, 0.08, 0.34, "sine", 0.36],
  ],
  click: [[1150, 0, 0.045, "sine", 0.2]],
};

export const chimeTones = (chime: string): Tone[] => CHIME_TONES[chime] ?? CHIME_TONES.click;

let shared: AudioContext | null = null;

export function desktopChimePreview(chime: string, volume = 80): void {
  try {
    const level = Math.min(100, Math.max(0, Number.isFinite(volume) ? volume : 80)) / 100;
    if (level === 0) return;
    const Engine = audioEngine();
    if (!Engine) return;
    if (!shared || shared.state === "closed") shared = new Engine();
    const ctx = shared;
    if (ctx.state === "suspended") void ctx.resume().catch(() => undefined);
    for (const [freq, offset, duration, wave, peak] of chimeTones(chime)) {
      const start = ctx.currentTime + 0.005 + offset;
      const top = Math.min(0.95, Math.max(0.002, peak * level));
      const riseEnd = start + Math.min(0.012, duration * 0.25);
      const end = start + duration;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = wave;
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, start);
      gain.gain.exponentialRampToValueAtTime(top, riseEnd);
      gain.gain.exponentialRampToValueAtTime(0.0005, Math.max(riseEnd + 0.005, end - 0.008));
      gain.gain.linearRampToValueAtTime(0, end);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(start);
      osc.stop(end + 0.015);
    }
  } catch {
    // A missing sound on this computer must never block the clock's chime.
  }
}

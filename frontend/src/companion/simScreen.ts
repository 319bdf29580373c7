// The clock's face drawn on the desktop when no captured frame is available.
import { persona } from "../catalogues/personas";
import type { GlintState } from "../state/records";
import { snapshotMood } from "./mood";
import { paintAvatar } from "./paintAvatar";

// The clock's own families first; the Noto families cover CJK and emoji on Linux.
export const SCREEN_FONTS = '"PingFang TC", "PingFang SC", "Noto Sans CJK SC", "Noto Color Emoji", system-ui, sans-serif';
const SANS = '"Noto Sans CJK SC", "Noto Color Emoji", system-ui, sans-serif';

// Breaks a greeting character by character (never inside a code point) into at most
// `maxLines` lines no wider than `maxWidth`; the rest is dropped.
export function wrapGreeting(text: string, measure: (s: string) => number, maxWidth = 164, maxLines = 3): string[] {
  const lines: string[] = [];
  let line = "";
  for (const ch of Array.from(text)) {
    if (line !== "" && measure(line + ch) > maxWidth) {
      lines.push(line);
      if (lines.length === maxLines) return lines;
      line = ch;
    } else {
      line += ch;
    }
  }
  if (line !== "" && lines.length < maxLines) lines.push(line);
  return lines;
}

function two(n: number) {
  return String(n).padStart(2, "0");
}

export interface SimScreenInput {
  snapshot: Partial<GlintState>;
  avatarId: string;
  nickname: string;
  greeting: string;
  customImage: CanvasImageSource | null;
  lang: string;
  onlineText: string;
  offlineText: string;
  now?: Date;
  makeSurface?: (w: number, h: number) => HTMLCanvasElement | null;
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

export function drawSimScreen(ctx: CanvasRenderingContext2D, input: SimScreenInput): void {
  const { snapshot } = input;
  const now = input.now ?? new Date();
  const p = persona(input.avatarId, input.lang);
  ctx.save();
  ctx.fillStyle = "#090A0C";
  ctx.fillRect(0, 0, 320, 240);

  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
  ctx.font = `700 22px ${SANS}`;
  ctx.fillStyle = "#F5F5F7";
  ctx.fillText(snapshot.clock_hhmm || `${two(now.getHours())}:${two(now.getMinutes())}`, 18, 34);

  if (snapshot.env_valid === true) {
    ctx.font = `600 12px ${SANS}`;
    ctx.fillStyle = "#949BA8";
    ctx.textAlign = "right";
    ctx.fillText(
      `${Number(snapshot.temp_c ?? 0).toFixed(1)}°C  ${Math.round(Number(snapshot.rh_pct ?? 0))}%`,
      302,
      32,
    );
    ctx.textAlign = "left";
  }

  const make = input.makeSurface ?? ((w, h) => {
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    return c;
  });
  const surface = make(88, 88);
  const sctx = surface?.getContext("2d");
  if (surface && sctx) {
    paintAvatar(sctx, input.avatarId, snapshotMood(snapshot), now.getTime() / 1000, 88, input.customImage);
    ctx.drawImage(surface, 16, 68);
  }

  roundRect(ctx, 116, 68, 188, 92, 14);
  ctx.fillStyle = "#12151B";
  ctx.fill();
  ctx.strokeStyle = "#262A34";
  ctx.lineWidth = 1;
  ctx.stroke();

  ctx.font = `700 13px ${SCREEN_FONTS}`;
  ctx.fillStyle = p.accentColor;
  ctx.fillText(input.nickname || p.defaultNickname, 128, 90);

  ctx.font = `500 12px ${SCREEN_FONTS}`;
  ctx.fillStyle = "#E5E5EA";
  const lines = wrapGreeting(input.greeting || p.defaultGreeting, (s) => ctx.measureText(s).width);
  lines.forEach((line, i) => ctx.fillText(line, 128, 112 + 18 * i));

  roundRect(ctx, 16, 182, 288, 40, 12);
  ctx.fillStyle = "#14171E";
  ctx.fill();
  ctx.beginPath();
  ctx.arc(32, 202, 4, 0, Math.PI * 2);
  ctx.fillStyle = snapshot.connected ? "#10B981" : "#FF5500";
  ctx.fill();
  ctx.font = `600 11.5px ${SCREEN_FONTS}`;
  ctx.fillStyle = "#949BA8";
  ctx.fillText(snapshot.connected ? input.onlineText : input.offlineText, 44, 206);
  ctx.restore();
}

// The rich card the clock shows at x 6, y 42: drawn on a surface the editor keeps on screen, so
// the preview is exactly what is sent.
import { CARD_FOOTER, CARD_MONO, CARD_SANS } from "./fonts";
import { crc32, crcHex, packBits16, toRgb565 } from "./pixels";
import { cutChars, wrapLines } from "./text";

export const CARD_WIDTH = 308;
export const CARD_HEIGHT = 148;
export const CARD_SCREEN_X = 6;
export const CARD_SCREEN_Y = 42;

export interface CardInput {
  agent: string;
  repo: string;
  riskLevel: string;
  summary: string;
  timestamp?: string;
}

export interface CardResult {
  rleBytes: Uint8Array;
  rawBytes: number;
  crc32Hex: string;
}

// The part of a 2D context the pictures use; tests hand in a recording fake.
export interface DrawContext {
  font: string;
  fillStyle: unknown;
  strokeStyle: unknown;
  lineWidth: number;
  textBaseline: string;
  textAlign: string;
  fillRect(x: number, y: number, w: number, h: number): void;
  strokeRect(x: number, y: number, w: number, h: number): void;
  fillText(text: string, x: number, y: number): void;
  measureText(text: string): { width: number };
  getImageData(x: number, y: number, w: number, h: number): { data: ArrayLike<number> };
}

export interface CardSurface {
  width: number;
  height: number;
  getContext(kind: "2d"): unknown;
}

// Agents write the level with stray blanks now and then (" high "): trimmed first, so that it
// still gets its own accent and a pill without blank margins.
export function cardLevel(riskLevel: string): { level: string; accent: string } {
  const level = riskLevel.trim().toUpperCase() || "LOW";
  const accent = level === "CRITICAL" ? "#EF4444" : level === "HIGH" || level === "MEDIUM" ? "#FF5500" : "#10B981";
  return { level, accent };
}

const two = (n: number) => String(n).padStart(2, "0");
export function clockTime(now: Date): string {
  return `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
}

export function renderCard(surface: CardSurface, input: CardInput, now: Date = new Date()): CardResult {
  surface.width = CARD_WIDTH;
  surface.height = CARD_HEIGHT;
  const ctx = surface.getContext("2d") as DrawContext | null;
  if (!ctx) throw new Error("2D context unavailable");
  const { level, accent } = cardLevel(input.riskLevel ?? "");
  ctx.textAlign = "left";

  ctx.fillStyle = "#090A0C";
  ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT);
  ctx.fillStyle = "#101216";
  ctx.fillRect(2, 2, 304, 144);
  ctx.strokeStyle = accent;
  ctx.lineWidth = 2;
  ctx.strokeRect(1, 1, 306, 146);

  ctx.fillStyle = "#161920";
  ctx.fillRect(2, 2, 304, 26);
  ctx.fillStyle = accent;
  ctx.fillRect(2, 2, 5, 26);

  ctx.font = `700 12px ${CARD_SANS}`;
  ctx.textBaseline = "middle";
  ctx.fillStyle = "#F4F5F7";
  ctx.fillText(cutChars(input.agent || "TaskLamp", 20), 14, 15);

  ctx.font = `700 10px ${CARD_MONO}`;
  const pillWidth = Math.max(44, ctx.measureText(level).width + 14);
  const pillX = CARD_WIDTH - pillWidth - 8;
  ctx.fillStyle = accent;
  ctx.fillRect(pillX, 6, pillWidth, 18);
  ctx.fillStyle = "#090A0C";
  ctx.fillText(level, pillX + 7, 15);

  ctx.font = `500 14px ${CARD_SANS}`;
  ctx.fillStyle = "#F4F5F7";
  ctx.textBaseline = "top";
  wrapLines(ctx, input.summary || "Kalvory TaskLamp Ready", 284, 4).forEach((line, k) => {
    ctx.fillText(line, 12, 36 + 21 * k);
  });

  ctx.fillStyle = "#161920";
  ctx.fillRect(2, 124, 304, 22);
  ctx.font = `500 10.5px ${CARD_FOOTER}`;
  ctx.fillStyle = "#8B93A1";
  ctx.textBaseline = "middle";
  ctx.fillText(`${cutChars(input.repo || "workspace", 24)} · ${input.timestamp ?? clockTime(now)}`, 10, 135);
  ctx.fillStyle = "#FF5500";
  ctx.fillText("HD 308×148", 236, 135);

  const raw = toRgb565(ctx.getImageData(0, 0, CARD_WIDTH, CARD_HEIGHT).data);
  const rleBytes = packBits16(raw);
  return { rleBytes, rawBytes: raw.length, crc32Hex: crcHex(crc32(rleBytes)) };
}

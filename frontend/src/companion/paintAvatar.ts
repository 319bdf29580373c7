// Draws a companion on a square 2D surface: stage, figure, eyes and the mood badge.
import { persona, personaId } from "../catalogues/personas";
import type { Mood } from "./mood";

type Ctx = CanvasRenderingContext2D;

function roundRect(ctx: Ctx, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

function fillEllipse(ctx: Ctx, cx: number, cy: number, rx: number, ry: number, color: string) {
  ctx.beginPath();
  ctx.ellipse(cx, cy, rx, ry, 0, 0, Math.PI * 2);
  ctx.fillStyle = color;
  ctx.fill();
}

function fillCircle(ctx: Ctx, cx: number, cy: number, r: number, color: string) {
  fillEllipse(ctx, cx, cy, r, r, color);
}

function fillTriangle(ctx: Ctx, pts: [number, number][], color: string) {
  ctx.beginPath();
  ctx.moveTo(pts[0][0], pts[0][1]);
  for (const [x, y] of pts.slice(1)) ctx.lineTo(x, y);
  ctx.closePath();
  ctx.fillStyle = color;
  ctx.fill();
}

function fillRoundRect(ctx: Ctx, x: number, y: number, w: number, h: number, r: number, color: string) {
  roundRect(ctx, x, y, w, h, r);
  ctx.fillStyle = color;
  ctx.fill();
}

interface Eyes {
  xl: number;
  xr: number;
  y: number;
  r: number;
  color: string;
}

const EYES: Record<string, Eyes> = {
  duck: { xl: 0.39, xr: 0.61, y: 0.4, r: 0.042, color: "#181A1F" },
  neko: { xl: 0.39, xr: 0.61, y: 0.45, r: 0.046, color: "#FBBF24" },
  bmo: { xl: 0.41, xr: 0.59, y: 0.35, r: 0.036, color: "#090A0C" },
  fox: { xl: 0.39, xr: 0.61, y: 0.43, r: 0.04, color: "#181A1F" },
  panda: { xl: 0.385, xr: 0.615, y: 0.45, r: 0.034, color: "#10B981" },
  deva: { xl: 0.41, xr: 0.59, y: 0.435, r: 0.042, color: "#10B981" },
};

function drawFigure(ctx: Ctx, id: string, s: number) {
  const S = (v: number) => v * s;
  switch (id) {
    case "duck":
      fillEllipse(ctx, S(0.5), S(0.2), S(0.05), S(0.06), "#FBBF24");
      fillEllipse(ctx, S(0.5), S(0.74), S(0.27), S(0.18), "#FCD34D");
      fillEllipse(ctx, S(0.25), S(0.72), S(0.08), S(0.12), "#F59E0B");
      fillEllipse(ctx, S(0.75), S(0.72), S(0.08), S(0.12), "#F59E0B");
      fillCircle(ctx, S(0.5), S(0.42), S(0.2), "#FCD34D");
      fillEllipse(ctx, S(0.5), S(0.5), S(0.09), S(0.04), "#FF5500");
      fillCircle(ctx, S(0.34), S(0.49), S(0.03), "rgba(255, 120, 60, .45)");
      fillCircle(ctx, S(0.66), S(0.49), S(0.03), "rgba(255, 120, 60, .45)");
      break;
    case "neko":
      fillTriangle(ctx, [[S(0.3), S(0.34)], [S(0.33), S(0.16)], [S(0.45), S(0.28)]], "#1E2028");
      fillTriangle(ctx, [[S(0.7), S(0.34)], [S(0.67), S(0.16)], [S(0.55), S(0.28)]], "#1E2028");
      fillTriangle(ctx, [[S(0.33), S(0.3)], [S(0.34), S(0.21)], [S(0.41), S(0.28)]], "#FB7185");
      fillTriangle(ctx, [[S(0.67), S(0.3)], [S(0.66), S(0.21)], [S(0.59), S(0.28)]], "#FB7185");
      fillEllipse(ctx, S(0.5), S(0.76), S(0.24), S(0.17), "#1E2028");
      fillCircle(ctx, S(0.5), S(0.45), S(0.21), "#1E2028");
      ctx.beginPath();
      ctx.strokeStyle = "#FB7185";
      ctx.lineWidth = Math.max(1.5, S(0.018));
      ctx.moveTo(S(0.46), S(0.52));
      ctx.quadraticCurveTo(S(0.48), S(0.56), S(0.5), S(0.52));
      ctx.quadraticCurveTo(S(0.52), S(0.56), S(0.54), S(0.52));
      ctx.stroke();
      fillRoundRect(ctx, S(0.34), S(0.63), S(0.32), S(0.05), S(0.02), "#FF5500");
      fillCircle(ctx, S(0.5), S(0.7), S(0.03), "#FBBF24");
      break;
    case "bmo":
      fillRoundRect(ctx, S(0.26), S(0.16), S(0.48), S(0.68), S(0.07), "#34D399");
      fillRoundRect(ctx, S(0.32), S(0.23), S(0.36), S(0.24), S(0.04), "#ECFDF5");
      ctx.beginPath();
      ctx.strokeStyle = "#090A0C";
      ctx.lineWidth = Math.max(1.5, S(0.016));
      ctx.arc(S(0.5), S(0.39), S(0.05), 0.15 * Math.PI, 0.85 * Math.PI);
      ctx.stroke();
      fillRoundRect(ctx, S(0.33), S(0.6), S(0.12), S(0.04), S(0.01), "#FBBF24");
      fillRoundRect(ctx, S(0.37), S(0.56), S(0.04), S(0.12), S(0.01), "#FBBF24");
      fillCircle(ctx, S(0.6), S(0.6), S(0.03), "#FF5500");
      fillCircle(ctx, S(0.66), S(0.67), S(0.03), "#059669");
      break;
    case "fox":
      fillTriangle(ctx, [[S(0.28), S(0.36)], [S(0.3), S(0.12)], [S(0.46), S(0.28)]], "#EA4C00");
      fillTriangle(ctx, [[S(0.72), S(0.36)], [S(0.7), S(0.12)], [S(0.54), S(0.28)]], "#EA4C00");
      fillTriangle(ctx, [[S(0.29), S(0.2)], [S(0.3), S(0.12)], [S(0.36), S(0.18)]], "#1E2028");
      fillTriangle(ctx, [[S(0.71), S(0.2)], [S(0.7), S(0.12)], [S(0.64), S(0.18)]], "#1E2028");
      fillEllipse(ctx, S(0.5), S(0.76), S(0.24), S(0.17), "#FF5500");
      fillCircle(ctx, S(0.5), S(0.44), S(0.21), "#FF5500");
      fillEllipse(ctx, S(0.4), S(0.53), S(0.09), S(0.07), "#FFF7ED");
      fillEllipse(ctx, S(0.6), S(0.53), S(0.09), S(0.07), "#FFF7ED");
      fillCircle(ctx, S(0.5), S(0.51), S(0.025), "#1E2028");
      break;
    case "panda":
      fillCircle(ctx, S(0.32), S(0.26), S(0.07), "#181A1F");
      fillCircle(ctx, S(0.68), S(0.26), S(0.07), "#181A1F");
      fillEllipse(ctx, S(0.5), S(0.77), S(0.25), S(0.17), "#181A1F");
      fillCircle(ctx, S(0.5), S(0.45), S(0.22), "#F5F4F0");
      fillRoundRect(ctx, S(0.3), S(0.29), S(0.4), S(0.05), S(0.02), "#10B981");
      fillEllipse(ctx, S(0.385), S(0.45), S(0.065), S(0.075), "#181A1F");
      fillEllipse(ctx, S(0.615), S(0.45), S(0.065), S(0.075), "#181A1F");
      fillCircle(ctx, S(0.34), S(0.55), S(0.03), "rgba(251, 113, 133, .5)");
      fillCircle(ctx, S(0.66), S(0.55), S(0.03), "rgba(251, 113, 133, .5)");
      break;
    default:
      ctx.beginPath();
      ctx.strokeStyle = "#F2F0EB";
      ctx.lineWidth = Math.max(1.5, S(0.02));
      ctx.moveTo(S(0.5), S(0.24));
      ctx.lineTo(S(0.5), S(0.14));
      ctx.stroke();
      fillCircle(ctx, S(0.5), S(0.13), S(0.035), "#FF5500");
      fillRoundRect(ctx, S(0.22), S(0.36), S(0.07), S(0.16), S(0.03), "#EA4C00");
      fillRoundRect(ctx, S(0.71), S(0.36), S(0.07), S(0.16), S(0.03), "#EA4C00");
      fillRoundRect(ctx, S(0.32), S(0.66), S(0.36), S(0.2), S(0.08), "#F2F0EB");
      fillRoundRect(ctx, S(0.27), S(0.24), S(0.46), S(0.38), S(0.14), "#F2F0EB");
      fillRoundRect(ctx, S(0.38), S(0.62), S(0.24), S(0.05), S(0.02), "#FF5500");
      fillRoundRect(ctx, S(0.32), S(0.34), S(0.36), S(0.19), S(0.08), "#141518");
  }
}

function drawEyes(ctx: Ctx, eyes: Eyes, s: number, mood: Mood, shut: boolean) {
  const r = eyes.r * s;
  for (const ex of [eyes.xl * s, eyes.xr * s]) {
    const ey = eyes.y * s;
    if (mood === "happy") {
      ctx.beginPath();
      ctx.strokeStyle = eyes.color;
      ctx.lineWidth = Math.max(2, 0.03 * s);
      ctx.lineCap = "round";
      ctx.arc(ex, ey + 0.25 * r, 0.95 * r, 1.15 * Math.PI, 1.85 * Math.PI);
      ctx.stroke();
    } else if (shut && mood !== "alert") {
      ctx.beginPath();
      ctx.strokeStyle = eyes.color;
      ctx.lineWidth = Math.max(2, 0.028 * s);
      ctx.lineCap = "round";
      ctx.moveTo(ex - r, ey);
      ctx.lineTo(ex + r, ey);
      ctx.stroke();
    } else {
      const rr = mood === "alert" ? 1.15 * r : r;
      fillCircle(ctx, ex, ey, rr, eyes.color);
      fillCircle(ctx, ex - 0.3 * rr, ey - 0.3 * rr, 0.32 * rr, "#FFFFFF");
    }
  }
  if (mood === "coding") {
    ctx.beginPath();
    ctx.strokeStyle = "#FF5500";
    ctx.lineWidth = Math.max(1.5, 0.02 * s);
    const ey = eyes.y * s;
    ctx.arc(eyes.xl * s, ey, 1.65 * r, 0, Math.PI * 2);
    ctx.moveTo(eyes.xr * s + 1.65 * r, ey);
    ctx.arc(eyes.xr * s, ey, 1.65 * r, 0, Math.PI * 2);
    ctx.moveTo(eyes.xl * s + 1.65 * r, ey);
    ctx.lineTo(eyes.xr * s - 1.65 * r, ey);
    ctx.stroke();
  }
}

function drawBadge(ctx: Ctx, s: number, mood: Mood, t: number) {
  const p = 0.5 + 0.5 * Math.sin(4.2 * t);
  if (mood === "coding") {
    roundRect(ctx, 0.68 * s, 0.1 * s, 0.24 * s, 0.17 * s, 0.05 * s);
    ctx.fillStyle = "#181A1F";
    ctx.fill();
    ctx.strokeStyle = "#10B981";
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.fillStyle = "#10B981";
    ctx.font = `bold ${Math.round(0.09 * s)}px monospace`;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(p > 0.45 ? "</>" : ">_", 0.8 * s, 0.185 * s);
  } else if (mood === "listening") {
    ctx.lineWidth = Math.max(2, 0.025 * s);
    for (const k of [0, 1]) {
      ctx.globalAlpha = 0.45 + 0.5 * Math.abs(Math.sin(4 * t - 0.7 * k));
      ctx.strokeStyle = "#10B981";
      const radius = (0.12 + 0.07 * k) * s;
      ctx.beginPath();
      ctx.arc(0.16 * s, 0.5 * s, radius, 0.7 * Math.PI, 1.3 * Math.PI);
      ctx.stroke();
      ctx.beginPath();
      ctx.arc(0.84 * s, 0.5 * s, radius, -0.3 * Math.PI, 0.3 * Math.PI);
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
  } else if (mood === "happy") {
    const size = 0.075 * s;
    const cx = 0.8 * s;
    const cy = (0.2 + Math.sin(3.8 * t) * 0.03) * s;
    ctx.beginPath();
    ctx.moveTo(cx, cy + size * 0.9);
    ctx.bezierCurveTo(cx - size * 1.4, cy, cx - size * 0.6, cy - size, cx, cy - size * 0.3);
    ctx.bezierCurveTo(cx + size * 0.6, cy - size, cx + size * 1.4, cy, cx, cy + size * 0.9);
    ctx.fillStyle = "#FF5500";
    ctx.fill();
  } else if (mood === "alert") {
    fillCircle(ctx, 0.81 * s, 0.19 * s, 0.105 * s, p > 0.5 ? "#FF5500" : "#F59E0B");
    ctx.fillStyle = "#090A0C";
    ctx.font = `900 ${Math.round(0.14 * s)}px sans-serif`;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText("!", 0.81 * s, 0.195 * s);
  }
}

export function paintAvatar(
  ctx: Ctx,
  avatarId: string,
  mood: Mood,
  t: number,
  s: number,
  customImage: CanvasImageSource | null,
): void {
  const row = persona(avatarId);
  const id = personaId(avatarId);
  const bob = mood === "happy" ? -Math.abs(Math.sin(4.5 * t)) * 0.045 * s : Math.sin(2.2 * t) * 0.022 * s;
  const shut = t % 3.8 > 3.62;

  ctx.save();
  ctx.clearRect(0, 0, s, s);
  roundRect(ctx, 0, 0, s, s, 0.22 * s);
  ctx.fillStyle = row.stageTint;
  ctx.fill();
  const glow = ctx.createRadialGradient(0.5 * s, 0.45 * s, 0.05 * s, 0.5 * s, 0.5 * s, 0.48 * s);
  glow.addColorStop(0, `${row.accentColor}26`);
  glow.addColorStop(1, `${row.accentColor}00`);
  ctx.fillStyle = glow;
  roundRect(ctx, 0, 0, s, s, 0.22 * s);
  ctx.fill();

  if (id === "custom" && customImage) {
    ctx.save();
    roundRect(ctx, 0.05 * s, 0.05 * s, 0.9 * s, 0.9 * s, 0.18 * s);
    ctx.clip();
    ctx.drawImage(customImage, 0.05 * s, 0.05 * s, 0.9 * s, 0.9 * s);
    ctx.restore();
    drawBadge(ctx, s, mood, t);
    ctx.restore();
    return;
  }

  const figure = id === "custom" ? "deva" : id;
  ctx.save();
  ctx.translate(0, bob);
  drawFigure(ctx, figure, s);
  drawEyes(ctx, EYES[figure] ?? EYES.deva, s, mood, shut);
  ctx.restore();
  if (mood === "listening") {
    ctx.beginPath();
    ctx.strokeStyle = "#FF5500";
    ctx.lineWidth = Math.max(2, 0.03 * s);
    ctx.arc(0.5 * s, 0.46 * s, 0.31 * s, 1.12 * Math.PI, 1.88 * Math.PI);
    ctx.stroke();
  }
  drawBadge(ctx, s, mood, t);
  ctx.restore();
}

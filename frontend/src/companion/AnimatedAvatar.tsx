import { useEffect, useRef } from "react";
import type { Mood } from "./mood";
import { paintAvatar } from "./paintAvatar";
import { useCustomImage } from "./customImage";

export interface AnimatedAvatarProps {
  avatarId: string;
  mood?: Mood;
  size?: number;
  animate?: boolean;
  customPngB64?: string | null;
  className?: string;
}

export function AnimatedAvatar({ avatarId, mood = "idle", size = 88, animate = true, customPngB64, className }: AnimatedAvatarProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const image = useCustomImage(avatarId, customPngB64);
  const ratio = Math.min(2, Math.max(1, globalThis.devicePixelRatio || 1));

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    el.width = Math.round(size * ratio);
    el.height = Math.round(size * ratio);
    const started = performance.now();
    let frame = 0;
    const paint = () => {
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      paintAvatar(ctx, avatarId, mood, (performance.now() - started) / 1000, size, image);
      if (animate) frame = requestAnimationFrame(paint);
    };
    paint();
    return () => cancelAnimationFrame(frame);
  }, [avatarId, mood, size, animate, image, ratio]);

  return (
    <canvas
      ref={canvas}
      className={`avatar ${className ?? ""}`}
      data-dark-lock="true"
      style={{ width: size, height: size, borderRadius: Math.round(0.22 * size) }}
      aria-hidden="true"
    />
  );
}

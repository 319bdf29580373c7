import { useEffect, useState } from "react";

// A custom companion picture from a data URL or bare Base64 PNG; null until it has loaded.
export function useCustomImage(avatarId: string, pngB64: string | null | undefined): HTMLImageElement | null {
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  useEffect(() => {
    setImage(null);
    if (avatarId !== "custom" || !pngB64) return;
    const src = pngB64.startsWith("data:") ? pngB64 : `data:image/png;base64,${pngB64}`;
    const img = new Image();
    let alive = true;
    img.onload = () => alive && setImage(img);
    img.src = src;
    return () => {
      alive = false;
    };
  }, [avatarId, pngB64]);
  return image;
}

// The two music-clip presets that ship as static WAV files. They are rendered from the chime
// synthesiser (scripts/render-clip-presets.ts writes them), so they sound like the rest of the hub
// and need no outside recording.
import { renderChimePcm, type ChimeRequest } from "./chime";
import { buildWavBytes } from "./wav";

export const CLIP_PRESETS: Record<"rock-launch" | "arcade-victory", ChimeRequest> = {
  // Ten square-wave steps of 155 ms and the timbre's 160 ms tail: 27,360 samples.
  "rock-launch": { signatureSound: "custom", notes: [330, 330, 392, 440, 330, 494, 523, 494, 440, 659], timbre: "square", tempoMs: 155 },
  // Eight steps of 120 ms and the tail: 17,920 samples.
  "arcade-victory": { signatureSound: "custom", notes: [523, 659, 784, 1047, 784, 1047, 1319, 1568], timbre: "square", tempoMs: 120 },
};

export type ClipPresetId = keyof typeof CLIP_PRESETS;

export function renderClipPresetWav(id: ClipPresetId): Uint8Array {
  return buildWavBytes(renderChimePcm(CLIP_PRESETS[id]));
}

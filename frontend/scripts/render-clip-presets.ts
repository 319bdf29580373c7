// Writes the music-clip preset WAVs into public/clips/ from the chime synthesiser.
//   npx vite-node scripts/render-clip-presets.ts
import { writeFileSync } from "node:fs";
import { CLIP_PRESETS, renderClipPresetWav, type ClipPresetId } from "../src/audio/clipPresets";

for (const id of Object.keys(CLIP_PRESETS) as ClipPresetId[]) {
  const wav = renderClipPresetWav(id);
  writeFileSync(new URL(`../public/clips/${id}.wav`, import.meta.url), wav);
  console.log(`${id}.wav: ${(wav.length - 44) / 2} samples`);
}

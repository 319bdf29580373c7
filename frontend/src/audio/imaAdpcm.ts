// The clock's IMA-ADPCM clip: a 4-byte header (first sample as little-endian int16, step index,
// a zero byte), then two 4-bit codes per byte, low nibble first. A clip of L bytes holds
// 2 * (L - 4) samples; the header's sample is coded again as the first code.

const STEPS = [
  7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97, 107,
  118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
  1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358, 5894,
  6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794,
  32767,
];
const INDEX_STEP = [-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8];

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

interface CodecState {
  predictor: number;
  index: number;
}

// Applies one code to the state and returns the new predictor.
function applyCode(state: CodecState, code: number): number {
  const step = STEPS[state.index];
  let diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  state.predictor = clamp(code & 8 ? state.predictor - diff : state.predictor + diff, -32768, 32767);
  state.index = clamp(state.index + INDEX_STEP[code], 0, 88);
  return state.predictor;
}

function encodeOne(state: CodecState, sample: number): number {
  const step = STEPS[state.index];
  let diff = sample - state.predictor;
  let code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  if (diff >= step) {
    code |= 4;
    diff -= step;
  }
  if (diff >= step >> 1) {
    code |= 2;
    diff -= step >> 1;
  }
  if (diff >= step >> 2) code |= 1;
  applyCode(state, code);
  return code;
}

export function encodeImaAdpcm(samples: ArrayLike<number>): Uint8Array {
  const n = samples.length;
  if (n === 0) return new Uint8Array(4);
  const out = new Uint8Array(4 + Math.ceil(n / 2));
  const first = samples[0] | 0;
  out[0] = first & 0xff;
  out[1] = (first >> 8) & 0xff;
  const state: CodecState = { predictor: first, index: 0 };
  for (let k = 0; 2 * k < n; k++) {
    const low = encodeOne(state, samples[2 * k] | 0);
    const high = encodeOne(state, samples[Math.min(2 * k + 1, n - 1)] | 0);
    out[4 + k] = low | (high << 4);
  }
  return out;
}

export function decodeImaAdpcm(clip: Uint8Array): Int16Array {
  if (clip.length < 4) return new Int16Array(0);
  const state: CodecState = { predictor: (clip[0] | (clip[1] << 8)) << 16 >> 16, index: Math.min(clip[2], 88) };
  const out = new Int16Array(2 * (clip.length - 4));
  for (let i = 4; i < clip.length; i++) {
    out[2 * (i - 4)] = applyCode(state, clip[i] & 0x0f);
    out[2 * (i - 4) + 1] = applyCode(state, clip[i] >> 4);
  }
  return out;
}

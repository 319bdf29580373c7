// Turning decoded audio of any rate into clean 16 kHz mono 16-bit samples.

export const CLOCK_RATE = 16000;

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

export interface ChannelBuffer {
  numberOfChannels: number;
  length: number;
  getChannelData(channel: number): Float32Array;
}

export function mixToMono(buffer: ChannelBuffer): Float32Array {
  const channels = Math.max(1, buffer.numberOfChannels);
  const out = new Float32Array(buffer.length);
  for (let c = 0; c < buffer.numberOfChannels; c++) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < out.length; i++) out[i] += data[i] ?? 0;
  }
  for (let i = 0; i < out.length; i++) out[i] /= channels;
  return out;
}

export function resamplePcm(
  input: ArrayLike<number>,
  sourceRate?: number,
  targetRate: number = CLOCK_RATE,
  maxSamples?: number,
): Float32Array {
  const target = Number.isFinite(targetRate) ? clamp(Math.round(targetRate), 8000, 48000) : CLOCK_RATE;
  const source = Math.max(1, sourceRate && Number.isFinite(sourceRate) ? sourceRate : target);
  const n = input.length;
  if (n === 0) return new Float32Array(0);
  let length = Math.max(1, Math.round((n / source) * target));
  if (maxSamples !== undefined && maxSamples > 0) length = Math.min(length, Math.floor(maxSamples));
  const r = source / target;
  const out = new Float32Array(length);
  if (Math.abs(r - 1) < 0.0001) {
    for (let j = 0; j < length; j++) out[j] = j < n ? input[j] : 0;
    return out;
  }
  if (r > 1) {
    const w = Math.max(1.25, r);
    for (let j = 0; j < length; j++) {
      const centre = j * r;
      let sum = 0;
      let weights = 0;
      for (let i = Math.max(0, Math.ceil(centre - w)); i <= Math.min(n - 1, Math.floor(centre + w)); i++) {
        const weight = 1 - Math.abs(i - centre) / w;
        if (weight > 0) {
          sum += input[i] * weight;
          weights += weight;
        }
      }
      out[j] = weights > 0 ? sum / weights : input[clamp(Math.round(centre), 0, n - 1)];
    }
    // A light three-tap smoothing takes the edge off the triangle filter's aliasing.
    if (length >= 3) {
      const raw = out.slice();
      for (let j = 1; j < length - 1; j++) out[j] = 0.15 * raw[j - 1] + 0.7 * raw[j] + 0.15 * raw[j + 1];
    }
    return out;
  }
  for (let j = 0; j < length; j++) {
    const pos = j * r;
    const a = Math.min(Math.floor(pos), n - 1);
    const b = Math.min(a + 1, n - 1);
    const frac = pos - Math.floor(pos);
    out[j] = input[a] + (input[b] - input[a]) * frac;
  }
  return out;
}

export interface NormalizeOptions {
  maxPeak?: number;
  fadeInMs?: number;
  fadeOutMs?: number;
  removeDc?: boolean;
}

export function normalizePcm(input: ArrayLike<number>, rate = CLOCK_RATE, options: NormalizeOptions = {}): Int16Array {
  const n = input.length;
  if (n === 0) return new Int16Array(0);
  const maxPeak = clamp(options.maxPeak ?? 19000, 1000, 32767);
  const fadeInMs = options.fadeInMs ?? 8;
  const fadeOutMs = options.fadeOutMs ?? 15;
  const removeDc = options.removeDc ?? true;
  const long = n >= 160;
  let dc = 0;
  if (removeDc && long) {
    for (let i = 0; i < n; i++) dc += input[i];
    dc /= n;
  }
  let peak = 0;
  for (let i = 0; i < n; i++) peak = Math.max(peak, Math.abs(input[i] - dc));
  // Quiet input is only converted, never raised.
  const gain = peak * 32767 > maxPeak && peak > 0 ? maxPeak / peak : 32767;
  const fadeIn = long ? Math.min(Math.round((fadeInMs / 1000) * rate), Math.floor(n / 4)) : 0;
  const fadeOut = long ? Math.min(Math.round((fadeOutMs / 1000) * rate), Math.floor(n / 3)) : 0;
  const out = new Int16Array(n);
  for (let i = 0; i < n; i++) {
    let x = input[i] - dc;
    if (i < fadeIn) x *= i / fadeIn;
    if (i >= n - fadeOut) x *= (n - 1 - i) / fadeOut;
    out[i] = clamp(Math.round(x * gain), -32767, 32767);
  }
  return out;
}

export function resampleAndNormalize(
  input: ArrayLike<number>,
  sourceRate: number,
  targetRate: number = CLOCK_RATE,
  maxSeconds?: number,
): Int16Array {
  const cap = maxSeconds !== undefined ? Math.round(maxSeconds * targetRate) : undefined;
  const resampled = resamplePcm(input, sourceRate, targetRate, cap);
  return normalizePcm(resampled, targetRate, { maxPeak: 19000, fadeInMs: 8, fadeOutMs: 15, removeDc: true });
}

// The cloud studio client: list voices, generate a sound effect, clone a voice, delete a clone.
// Behind either door of the hub every call goes through the hub's authenticated proxy command;
// only a page served with no door at all (the Vite dev server alone) talks to the cloud itself.
import { invoke, tokenFromHash } from "../backend";
import { decodeImaAdpcm } from "../audio/imaAdpcm";
import { adpcmBase64ToWavBase64, bytesToBase64, strictBase64ToBytes } from "../audio/wav";
import { cloudProductionUrl } from "./cloudModel";

export type JsonObject = Record<string, unknown>;

export interface StudioMultipart {
  fileBytes: Uint8Array;
  fileName?: string;
  mimeType?: string;
  fields?: Record<string, string>;
}

export interface StudioRequest {
  method: "GET" | "POST" | "DELETE";
  path: string;
  baseUrl: string;
  authToken: string;
  jsonBody?: JsonObject;
  multipart?: StudioMultipart;
}

export interface StudioVoice {
  id: string;
  label: string;
  locale: string;
  gender?: string;
  vendor_code: string;
  provider_id?: string;
  protocol?: string;
  provider_enabled?: boolean;
  available?: boolean;
  cloned: boolean;
  is_cloned: boolean;
  credit_multiplier: number;
  credits_cost: number | null;
  created_at?: string;
}

export interface StudioProvider {
  id: string;
  name: string;
  vendor_code: string;
  service_type: string;
  enabled: boolean;
  credits_cost: number | null;
  credit_multiplier: number;
}

export interface StudioCapabilities {
  sfx_enabled: boolean;
  sfx_credits: number;
  sfx_min_duration_sec: number;
  sfx_max_duration_sec: number;
  sfx_providers: StudioProvider[];
  clone_enabled: boolean;
  clone_credits: number;
  clone_min_duration_sec: number;
  clone_max_duration_sec: number;
  clone_providers: StudioProvider[];
  tts_credits: number;
  tts_max_adpcm_bytes: number;
  tts_providers: StudioProvider[];
}

export interface StudioCatalog {
  ok: true;
  voices: StudioVoice[];
  cloned_voices: StudioVoice[];
  capabilities: StudioCapabilities;
  from_cloud: boolean;
  error: string | null;
}

export interface StudioSfxResult {
  ok: true;
  wav_b64: string;
  adpcm_b64: string;
  adpcm_bytes: number;
  duration_ms: number;
  provider_used: string;
  credits_charged: number | null;
  credits_remaining: number | null;
  prompt: string;
}

export interface StudioCloneResult {
  ok: true;
  voice: StudioVoice;
  provider_used: string;
  credits_charged: number | null;
  credits_remaining: number | null;
}

export interface StudioDeleteResult {
  ok: true;
  credits_remaining: number | null;
}

// ---------------------------------------------------------------------------------------------
// Readers: a number is finite or numeric text, a boolean only a real boolean, a text is trimmed.

const isObject = (v: unknown): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);
const asObject = (v: unknown): JsonObject => (isObject(v) ? v : {});

export function readNumber(v: unknown): number | undefined {
  if (typeof v === "number") return Number.isFinite(v) ? v : undefined;
  if (typeof v === "string" && v.trim() !== "") {
    const n = Number(v.trim());
    return Number.isFinite(n) ? n : undefined;
  }
  return undefined;
}

export function readBool(v: unknown): boolean | undefined {
  return typeof v === "boolean" ? v : undefined;
}

export function readText(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

const firstText = (o: JsonObject, keys: string[]): string => {
  for (const k of keys) {
    const t = readText(o[k]);
    if (t) return t;
  }
  return "";
};

const firstNumber = (values: unknown[]): number | undefined => {
  for (const v of values) {
    const n = readNumber(v);
    if (n !== undefined) return n;
  }
  return undefined;
};

const firstBool = (values: unknown[]): boolean | undefined => {
  for (const v of values) {
    const b = readBool(v);
    if (b !== undefined) return b;
  }
  return undefined;
};

// ---------------------------------------------------------------------------------------------

export function normalizeStudioBaseUrl(url: string | null | undefined): string {
  const trimmed = (url ?? "").trim().replace(/\/+$/, "");
  if (!trimmed) return cloudProductionUrl;
  if (trimmed.startsWith("http://") || trimmed.startsWith("https://")) return trimmed;
  return `https://${trimmed}`;
}

export interface VendorCode {
  code: string;
  name: string;
}

export function vendorCodeFor(vendorCode: string, providerId: string, voiceId: string): VendorCode {
  const texts = [vendorCode, providerId, voiceId].join(" ").toLowerCase();
  if (voiceId.toLowerCase().startsWith("vc_") || texts.includes("cloned")) return { code: "cloned", name: "Cloned" };
  if (texts.includes("eleven")) return { code: "elevenlabs", name: "ElevenLabs" };
  if (texts.includes("fish")) return { code: "fishaudio", name: "Fish Audio" };
  if (texts.includes("minimax")) return { code: "minimax", name: "MiniMax" };
  if (texts.includes("azure")) return { code: "azure", name: "Azure" };
  if (["cloudflare", "aura", "melotts", "workers"].some((w) => texts.includes(w)))
    return { code: "cloudflare", name: "Cloudflare Workers AI" };
  if (texts.includes("openai")) return { code: "openai", name: "OpenAI" };
  if (texts.includes("volc")) return { code: "volcengine", name: "Volcengine" };
  const code = vendorCode.trim() || providerId.trim() || "cloud";
  return { code, name: code || "Cloud" };
}

export function normalizeStudioVoice(entry: unknown, clonedHint = false): StudioVoice | null {
  if (!isObject(entry)) return null;
  const id = firstText(entry, ["id", "voice_id"]);
  if (!id) return null;
  const vendorText = readText(entry.vendor_code);
  const providerId = readText(entry.provider_id);
  const cloned =
    clonedHint ||
    id.startsWith("vc_") ||
    readBool(entry.cloned) === true ||
    readBool(entry.is_cloned) === true ||
    vendorText.toLowerCase() === "cloned";
  const voice: StudioVoice = {
    id,
    label: firstText(entry, ["label", "name", "title"]) || id,
    locale: firstText(entry, ["locale", "language"]) || "auto",
    vendor_code: cloned ? "cloned" : vendorCodeFor(vendorText, providerId, id).code,
    cloned,
    is_cloned: cloned,
    credit_multiplier: readNumber(entry.credit_multiplier) ?? 1,
    credits_cost: firstNumber([entry.credits_cost, entry.credits]) ?? null,
  };
  const gender = readText(entry.gender);
  if (gender) voice.gender = gender;
  if (providerId) voice.provider_id = providerId;
  const protocol = readText(entry.protocol);
  if (protocol) voice.protocol = protocol;
  const providerEnabled = readBool(entry.provider_enabled);
  if (providerEnabled !== undefined) voice.provider_enabled = providerEnabled;
  const available = readBool(entry.available);
  if (available !== undefined) voice.available = available;
  const created = readText(entry.created_at);
  if (created) voice.created_at = created;
  return voice;
}

export function normalizeStudioProvider(entry: unknown, listType: string): StudioProvider | null {
  if (!isObject(entry)) return null;
  const id = firstText(entry, ["id", "provider_id", "vendor_code"]);
  if (!id) return null;
  const vendor = vendorCodeFor(readText(entry.vendor_code), id, "");
  return {
    id,
    name: firstText(entry, ["display_name", "name"]) || vendor.name,
    vendor_code: vendor.code,
    service_type: readText(entry.service_type) || listType,
    enabled: firstBool([entry.enabled, entry.available]) ?? true,
    credits_cost: firstNumber([entry.credits_cost, entry.credits, entry.cost]) ?? null,
    credit_multiplier: readNumber(entry.credit_multiplier) ?? 1,
  };
}

const providerList = (list: unknown, listType: string): StudioProvider[] =>
  (Array.isArray(list) ? list : [])
    .map((e) => normalizeStudioProvider(e, listType))
    .filter((p): p is StudioProvider => p !== null);

export function normalizeStudioCatalog(reply: unknown, fromCloud = true): StudioCatalog {
  const root = asObject(reply);
  const caps = asObject(root.studio_capabilities);
  const sfx = asObject(caps.sfx);
  const clone = asObject(caps.clone ?? caps.voice_clone);
  const tts = asObject(caps.tts);
  const shared = [...providerList(caps.providers, ""), ...providerList(root.providers, "")];
  const ofType = (types: string[]) => shared.filter((p) => types.includes(p.service_type));

  const capabilities: StudioCapabilities = {
    sfx_enabled: firstBool([sfx.enabled, sfx.available, caps.sfx_enabled]) ?? true,
    sfx_credits: firstNumber([sfx.credits_cost, sfx.credits, sfx.cost, caps.sfx_credits, caps.sfx_cost]) ?? 15,
    sfx_min_duration_sec: firstNumber([sfx.min_duration_sec, caps.sfx_min_duration_sec]) ?? 0.6,
    sfx_max_duration_sec: firstNumber([sfx.max_duration_sec, caps.sfx_max_duration_sec]) ?? 2,
    sfx_providers: [...providerList(sfx.providers, "sfx"), ...ofType(["sfx"])],
    clone_enabled: firstBool([clone.enabled, clone.available, caps.clone_enabled, caps.voice_clone_enabled]) ?? true,
    clone_credits:
      firstNumber([
        clone.credits_cost,
        clone.credits,
        clone.cost,
        caps.clone_credits,
        caps.voice_clone_credits,
        caps.clone_cost,
      ]) ?? 30,
    clone_min_duration_sec: firstNumber([clone.min_duration_sec, caps.clone_min_duration_sec]) ?? 3,
    clone_max_duration_sec: firstNumber([clone.max_duration_sec, caps.clone_max_duration_sec]) ?? 30,
    clone_providers: [...providerList(clone.providers, "clone"), ...ofType(["clone", "voice_clone"])],
    tts_credits: firstNumber([tts.credits_cost, tts.credits, tts.cost, caps.tts_credits, caps.tts_cost]) ?? 2,
    tts_max_adpcm_bytes: firstNumber([tts.max_adpcm_bytes, caps.tts_max_adpcm_bytes]) ?? 32768,
    tts_providers: [...providerList(tts.providers, "tts"), ...ofType(["", "tts"])],
  };

  const voices: StudioVoice[] = [];
  const clonedVoices: StudioVoice[] = [];
  const seen = new Set<string>();
  const take = (list: unknown, asCloned: boolean) => {
    for (const entry of Array.isArray(list) ? list : []) {
      const voice = normalizeStudioVoice(entry, asCloned);
      if (!voice || seen.has(voice.id)) continue;
      seen.add(voice.id);
      if (voice.cloned || voice.id.startsWith("vc_")) {
        clonedVoices.push({ ...voice, cloned: true, is_cloned: true, vendor_code: "cloned" });
      } else {
        voices.push(voice);
      }
    }
  };
  take(root.cloned_voices, true);
  take(root.cloned, true);
  take(root.voices, false);
  return { ok: true, voices, cloned_voices: clonedVoices, capabilities, from_cloud: fromCloud, error: null };
}

// ---------------------------------------------------------------------------------------------
// The one request routine.

// Whether the page runs behind one of the hub's doors (the window's message handler, or the
// loopback bridge's token in the address).
export function hasHubDoor(env: { webkit?: unknown; location?: { hash: string } } = globalThis as never): boolean {
  const webkit = (env as { webkit?: { messageHandlers?: { kalvory?: unknown } } }).webkit;
  if (webkit?.messageHandlers?.kalvory) return true;
  return tokenFromHash(env.location?.hash ?? "") !== null;
}

export function buildCloudStudioRequest(req: StudioRequest): JsonObject {
  const token = req.authToken.trim();
  const out: JsonObject = {
    method: req.method,
    path: req.path,
    base_url: normalizeStudioBaseUrl(req.baseUrl),
    auth_token: token || null,
  };
  if (req.multipart) {
    out.multipart_file_b64 = bytesToBase64(req.multipart.fileBytes);
    out.multipart_file_name = req.multipart.fileName ?? "sample.wav";
    out.multipart_mime = req.multipart.mimeType ?? "audio/wav";
    out.multipart_fields = req.multipart.fields ?? {};
  } else if (req.jsonBody) {
    out.json_body = req.jsonBody;
  }
  return out;
}

export function studioHttpErrorText(status: number, replyText: string, reply: unknown): string {
  const o = asObject(reply);
  const detail = firstText(o, ["message", "detail", "error"]) || replyText.trim();
  return detail ? `HTTP ${status}: ${detail}` : `HTTP ${status}`;
}

export interface StudioTransport {
  door: boolean;
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  fetch: typeof fetch;
}

export function defaultStudioTransport(): StudioTransport {
  return {
    door: hasHubDoor(),
    invoke: (command, args) => invoke(command, args),
    fetch: (...args) => fetch(...args),
  };
}

export async function studioRequest(req: StudioRequest, transport = defaultStudioTransport()): Promise<JsonObject> {
  if (transport.door) {
    const answer = await transport.invoke("cloud_studio_request_cmd", { req: buildCloudStudioRequest(req) });
    return asObject(answer);
  }
  const headers: Record<string, string> = {};
  const token = req.authToken.trim();
  if (token) headers.Authorization = `Bearer ${token}`;
  let body: BodyInit | undefined;
  if (req.method === "POST" && req.multipart) {
    const form = new FormData();
    const bytes = req.multipart.fileBytes;
    const file = new Blob([bytes.slice().buffer as ArrayBuffer], { type: req.multipart.mimeType ?? "audio/wav" });
    form.append("file", file, req.multipart.fileName ?? "sample.wav");
    for (const [name, value] of Object.entries(req.multipart.fields ?? {})) form.append(name, value);
    body = form;
  } else if (req.method === "POST") {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(req.jsonBody ?? {});
  }
  const response = await transport.fetch(normalizeStudioBaseUrl(req.baseUrl) + req.path, {
    method: req.method,
    headers,
    body,
  });
  const text = await response.text();
  let reply: unknown = {};
  try {
    reply = JSON.parse(text);
  } catch {
    reply = {};
  }
  if (response.status < 200 || response.status >= 300 || asObject(reply).ok === false)
    throw new Error(studioHttpErrorText(response.status, text, reply));
  return asObject(reply);
}

// ---------------------------------------------------------------------------------------------
// The four calls.

export async function fetchStudioVoices(
  baseUrl: string,
  token: string,
  transport?: StudioTransport,
): Promise<StudioCatalog> {
  const reply = await studioRequest({ method: "GET", path: "/api/v1/cloud/voices", baseUrl, authToken: token }, transport);
  return normalizeStudioCatalog(reply, true);
}

export function sfxDurationSec(requested: number): number {
  const rounded = Math.round((Number.isFinite(requested) ? requested : 0) * 100) / 100;
  return Math.min(2, Math.max(0.6, rounded));
}

const namedProvider = (id: string | undefined) => {
  const trimmed = (id ?? "").trim();
  return trimmed && trimmed.toLowerCase() !== "auto" ? trimmed : "";
};

export function sfxRequestBody(prompt: string, durationSec: number, providerId?: string): JsonObject {
  const body: JsonObject = { prompt: prompt.trim(), duration_sec: sfxDurationSec(durationSec), target: "signature_sound" };
  const provider = namedProvider(providerId);
  if (provider) body.provider_id = provider;
  return body;
}

export type ClipTranscoder = (bytes: Uint8Array, budget: number) => Promise<{
  wavB64: string;
  adpcmB64: string;
  adpcmBytes: Uint8Array;
  durationMs: number;
}>;

const nullableNumber = (v: unknown): number | null => readNumber(v) ?? null;

export async function readSfxReply(
  reply: JsonObject,
  requestedSec: number,
  prompt: string,
  transcode: ClipTranscoder,
): Promise<StudioSfxResult> {
  let clip = readText(reply.adpcm_b64) || readText(reply.ima_adpcm_b64);
  const audio = readText(reply.audio_b64) || readText(reply.wav_b64) || readText(reply.audio_wav_b64);
  let wav = readText(reply.wav_b64) || readText(reply.audio_wav_b64);
  let bytes = readNumber(reply.adpcm_bytes);
  let duration = readNumber(reply.duration_ms);
  if ((reply.needs_client_transcode === true || !clip) && audio) {
    const made = await transcode(strictBase64ToBytes(audio), 16384);
    wav = made.wavB64;
    clip = made.adpcmB64;
    bytes = made.adpcmBytes.length;
    duration = made.durationMs;
  }
  if (!clip) throw new Error("Cloud SFX response missing adpcm_b64");
  if (!wav) wav = adpcmBase64ToWavBase64(clip, decodeImaAdpcm);
  if (bytes === undefined) bytes = strictBase64ToBytes(clip).length;
  if (duration === undefined) duration = Math.round(requestedSec * 1000);
  return {
    ok: true,
    wav_b64: wav,
    adpcm_b64: clip,
    adpcm_bytes: bytes,
    duration_ms: duration,
    provider_used: readText(reply.provider_used) || readText(reply.provider) || "cloud-sfx",
    credits_charged: nullableNumber(reply.credits_charged),
    credits_remaining: nullableNumber(reply.credits_remaining),
    prompt: prompt.trim(),
  };
}

export async function generateStudioSfx(
  baseUrl: string,
  token: string,
  options: { prompt: string; durationSec: number; providerId?: string },
  transcode: ClipTranscoder,
  transport?: StudioTransport,
): Promise<StudioSfxResult> {
  const body = sfxRequestBody(options.prompt, options.durationSec, options.providerId);
  const reply = await studioRequest(
    { method: "POST", path: "/api/v1/cloud/sfx/generate", baseUrl, authToken: token, jsonBody: body },
    transport,
  );
  return readSfxReply(reply, sfxDurationSec(options.durationSec), options.prompt, transcode);
}

// A clone refused as JSON for the body's form is worth one multipart try; a refusal for other
// reasons (credits, sign-in) is not.
export function cloneNeedsMultipartRetry(errorText: string): boolean {
  if (!/HTTP (400|415|500)/i.test(errorText)) return false;
  return /multipart|form.?data|content.?type|missing.*file|file.*required/i.test(errorText);
}

export interface CloneOptions {
  name: string;
  wavBytes: Uint8Array;
  fileName?: string;
  mimeType?: string;
  language: string;
  providerId?: string;
}

export function readCloneReply(reply: JsonObject, options: CloneOptions): StudioCloneResult {
  let voice = normalizeStudioVoice(reply.voice, true);
  if (!voice) {
    const id = readText(reply.voice_id) || readText(reply.id);
    if (!id) throw new Error("Cloud voice clone response missing cloned voice ID");
    voice = normalizeStudioVoice(
      {
        id,
        label: readText(reply.name) || options.name.trim(),
        locale: options.language,
        provider_id: readText(reply.provider_id) || readText(reply.provider),
      },
      true,
    ) as StudioVoice;
  }
  return {
    ok: true,
    voice: { ...voice, cloned: true, is_cloned: true, vendor_code: "cloned" },
    provider_used: readText(reply.provider_used) || readText(reply.provider) || "cloud-clone",
    credits_charged: nullableNumber(reply.credits_charged),
    credits_remaining: nullableNumber(reply.credits_remaining),
  };
}

export async function cloneStudioVoice(
  baseUrl: string,
  token: string,
  options: CloneOptions,
  transport?: StudioTransport,
): Promise<StudioCloneResult> {
  const provider = namedProvider(options.providerId);
  const jsonBody: JsonObject = {
    name: options.name.trim(),
    audio_b64: bytesToBase64(options.wavBytes),
    format: "wav",
    mime_type: options.mimeType || "audio/wav",
    file_name: options.fileName || "sample.wav",
    language: options.language,
  };
  if (provider) jsonBody.provider_id = provider;
  const path = "/api/v1/cloud/voices/clone";
  let reply: JsonObject;
  try {
    reply = await studioRequest({ method: "POST", path, baseUrl, authToken: token, jsonBody }, transport);
  } catch (err) {
    const text = err instanceof Error ? err.message : String(err);
    if (!cloneNeedsMultipartRetry(text)) throw err;
    const fields: Record<string, string> = { name: options.name.trim(), language: options.language };
    if (provider) fields.provider_id = provider;
    reply = await studioRequest(
      {
        method: "POST",
        path,
        baseUrl,
        authToken: token,
        multipart: {
          fileBytes: options.wavBytes,
          fileName: options.fileName || "sample.wav",
          mimeType: options.mimeType || "audio/wav",
          fields,
        },
      },
      transport,
    );
  }
  return readCloneReply(reply, options);
}

export async function deleteStudioVoice(
  baseUrl: string,
  token: string,
  voiceId: string,
  transport?: StudioTransport,
): Promise<StudioDeleteResult> {
  const reply = await studioRequest(
    { method: "DELETE", path: `/api/v1/cloud/voices/cloned/${encodeURIComponent(voiceId)}`, baseUrl, authToken: token },
    transport,
  );
  return { ok: true, credits_remaining: nullableNumber(reply.credits_remaining) };
}

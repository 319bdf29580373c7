import { describe, expect, it } from "vitest";
import { encodeImaAdpcm } from "../audio/imaAdpcm";
import { bytesToBase64 } from "../audio/wav";
import {
  buildCloudStudioRequest,
  cloneNeedsMultipartRetry,
  hasHubDoor,
  normalizeStudioBaseUrl,
  normalizeStudioCatalog,
  normalizeStudioProvider,
  normalizeStudioVoice,
  readCloneReply,
  readSfxReply,
  sfxDurationSec,
  sfxRequestBody,
  studioHttpErrorText,
  vendorCodeFor,
} from "./studio";

describe("studio base URL and request", () => {
  it("normalises the base URL", () => {
    expect(normalizeStudioBaseUrl("  cloud.test/// ")).toBe("https://cloud.test");
    expect(normalizeStudioBaseUrl("http://127.0.0.1:9/")).toBe("http://127.0.0.1:9");
    expect(normalizeStudioBaseUrl("")).toBe("https://api.kalvory.com");
  });

  it("builds the proxy's request record", () => {
    const json = buildCloudStudioRequest({
      method: "POST",
      path: "/api/v1/cloud/sfx/generate",
      baseUrl: "cloud.test/",
      authToken: "  ",
      jsonBody: { prompt: "p" },
    });
    expect(json).toEqual({
      method: "POST",
      path: "/api/v1/cloud/sfx/generate",
      base_url: "https://cloud.test",
      auth_token: null,
      json_body: { prompt: "p" },
    });
    const multipart = buildCloudStudioRequest({
      method: "POST",
      path: "/api/v1/cloud/voices/clone",
      baseUrl: "",
      authToken: " t ",
      multipart: { fileBytes: new Uint8Array([1, 2, 3]), fields: { name: "n" } },
    });
    expect(multipart).toMatchObject({
      auth_token: "t",
      multipart_file_b64: "AQID",
      multipart_file_name: "sample.wav",
      multipart_mime: "audio/wav",
      multipart_fields: { name: "n" },
    });
    expect(multipart).not.toHaveProperty("json_body");
  });

  it("knows whether a door is there", () => {
    expect(hasHubDoor({ location: { hash: "" } })).toBe(false);
    expect(hasHubDoor({ location: { hash: `#token=${"a".repeat(64)}` } })).toBe(true);
    expect(hasHubDoor({ webkit: { messageHandlers: { kalvory: {} } }, location: { hash: "" } })).toBe(true);
  });

  it("words HTTP failures from the reply", () => {
    expect(studioHttpErrorText(402, '{"message":"No credits"}', { message: "No credits", detail: "d" })).toBe(
      "HTTP 402: No credits",
    );
    expect(studioHttpErrorText(500, " boom ", {})).toBe("HTTP 500: boom");
    expect(studioHttpErrorText(404, "", {})).toBe("HTTP 404");
  });
});

describe("vendor codes", () => {
  it.each([
    ["", "", "vc_abc", "cloned", "Cloned"],
    ["CLONED", "", "x", "cloned", "Cloned"],
    ["ElevenLabs", "", "x", "elevenlabs", "ElevenLabs"],
    ["", "fish_audio", "x", "fishaudio", "Fish Audio"],
    ["", "", "minimax-1", "minimax", "MiniMax"],
    ["", "azure", "x", "azure", "Azure"],
    ["", "", "@cf/melotts", "cloudflare", "Cloudflare Workers AI"],
    ["", "", "aura-asteria-en", "cloudflare", "Cloudflare Workers AI"],
    ["openai", "", "x", "openai", "OpenAI"],
    ["volc", "", "x", "volcengine", "Volcengine"],
    [" acme ", "p", "x", "acme", "acme"],
    ["", " p ", "x", "p", "p"],
    ["", "", "x", "cloud", "cloud"],
  ])("%s / %s / %s", (vendor, provider, voice, code, name) => {
    expect(vendorCodeFor(vendor, provider, voice)).toEqual({ code, name });
  });
});

describe("normalisers", () => {
  it("reads a voice leniently", () => {
    expect(normalizeStudioVoice({ voice_id: " v1 ", name: "One", credits: "3", gender: "", available: "yes" })).toEqual({
      id: "v1",
      label: "One",
      locale: "auto",
      vendor_code: "cloud",
      cloned: false,
      is_cloned: false,
      credit_multiplier: 1,
      credits_cost: 3,
    });
    expect(normalizeStudioVoice({ id: "x", is_cloned: true, created_at: "2026", provider_enabled: false })).toMatchObject({
      cloned: true,
      vendor_code: "cloned",
      created_at: "2026",
      provider_enabled: false,
    });
    expect(normalizeStudioVoice({ name: "no id" })).toBeNull();
    expect(normalizeStudioVoice("v")).toBeNull();
  });

  it("reads a provider", () => {
    expect(normalizeStudioProvider({ vendor_code: "elevenlabs", cost: 4, available: false }, "sfx")).toEqual({
      id: "elevenlabs",
      name: "ElevenLabs",
      vendor_code: "elevenlabs",
      service_type: "sfx",
      enabled: false,
      credits_cost: 4,
      credit_multiplier: 1,
    });
    expect(normalizeStudioProvider({ name: "x" }, "sfx")).toBeNull();
  });

  it("sorts voices into cloned and not, each id once", () => {
    const c = normalizeStudioCatalog({
      cloned_voices: [{ id: "mine", name: "Mine" }],
      voices: [{ id: "vc_1", name: "Clone" }, { id: "mine", name: "Again" }, { id: "eleven-a" }, { id: "eleven-a" }],
    });
    expect(c.cloned_voices.map((v) => [v.id, v.vendor_code])).toEqual([
      ["mine", "cloned"],
      ["vc_1", "cloned"],
    ]);
    expect(c.voices.map((v) => v.id)).toEqual(["eleven-a"]);
    expect(c.voices[0].vendor_code).toBe("elevenlabs");
    expect(c.from_cloud).toBe(true);
    expect(normalizeStudioCatalog({}, false).from_cloud).toBe(false);
  });

  it("defaults the capabilities and follows their chains", () => {
    const d = normalizeStudioCatalog({}).capabilities;
    expect(d).toMatchObject({
      sfx_enabled: true,
      sfx_credits: 15,
      sfx_min_duration_sec: 0.6,
      sfx_max_duration_sec: 2,
      clone_enabled: true,
      clone_credits: 30,
      clone_min_duration_sec: 3,
      clone_max_duration_sec: 30,
      tts_credits: 2,
      tts_max_adpcm_bytes: 32768,
    });
    const c = normalizeStudioCatalog({
      providers: [{ id: "plain" }],
      studio_capabilities: {
        sfx_credits: 9,
        voice_clone: { cost: "25", enabled: false, providers: [{ id: "fish" }] },
        tts: { max_adpcm_bytes: 16000 },
        providers: [
          { id: "e-sfx", service_type: "sfx" },
          { id: "vc", service_type: "voice_clone" },
          { id: "t", service_type: "tts" },
        ],
      },
    }).capabilities;
    expect(c.sfx_credits).toBe(9);
    expect(c.clone_credits).toBe(25);
    expect(c.clone_enabled).toBe(false);
    expect(c.tts_max_adpcm_bytes).toBe(16000);
    expect(c.sfx_providers.map((p) => p.id)).toEqual(["e-sfx"]);
    expect(c.clone_providers.map((p) => [p.id, p.service_type])).toEqual([
      ["fish", "clone"],
      ["vc", "voice_clone"],
    ]);
    expect(c.tts_providers.map((p) => p.id)).toEqual(["t", "plain"]);
  });
});

describe("sound effects", () => {
  it("rounds and clamps the duration", () => {
    expect(sfxDurationSec(5)).toBe(2);
    expect(sfxDurationSec(0.3)).toBe(0.6);
    expect(sfxDurationSec(1.234)).toBe(1.23);
    expect(sfxRequestBody(" chime ", 1.2, "Auto")).toEqual({ prompt: "chime", duration_sec: 1.2, target: "signature_sound" });
    expect(sfxRequestBody("c", 1, " eleven ")).toMatchObject({ provider_id: "eleven" });
  });

  it("takes the proxy's clip as it is", async () => {
    const clip = bytesToBase64(encodeImaAdpcm(new Int16Array(320)));
    const r = await readSfxReply({ adpcm_b64: clip, provider: "p", credits_charged: 15 }, 1.2, " ding ", () => {
      throw new Error("no transcoding expected");
    });
    expect(r).toMatchObject({ adpcm_b64: clip, adpcm_bytes: 164, duration_ms: 1200, provider_used: "p", prompt: "ding" });
    expect(r.credits_remaining).toBeNull();
    expect(r.wav_b64.length).toBeGreaterThan(0);
  });

  it("transcodes a reply that brings only a WAV, within 16 KiB", async () => {
    let budget = 0;
    const r = await readSfxReply({ wav_b64: "UklGRg==" }, 1, "p", async (bytes, b) => {
      budget = b;
      expect(Array.from(bytes)).toEqual([82, 73, 70, 70]);
      return { wavB64: "W", adpcmB64: "AAAA", adpcmBytes: new Uint8Array(3), durationMs: 77 };
    });
    expect(budget).toBe(16384);
    expect(r).toMatchObject({ wav_b64: "W", adpcm_b64: "AAAA", adpcm_bytes: 3, duration_ms: 77, provider_used: "cloud-sfx" });
    await expect(readSfxReply({}, 1, "p", async () => ({ wavB64: "", adpcmB64: "", adpcmBytes: new Uint8Array(), durationMs: 0 }))).rejects.toThrow(
      "Cloud SFX response missing adpcm_b64",
    );
  });
});

describe("voice cloning", () => {
  it.each([
    ["HTTP 415 [UNSUPPORTED_MEDIA_TYPE]: Unsupported content type: send multipart/form-data", true],
    ["HTTP 400: missing audio file", true],
    ["HTTP 500: File is required", true],
    ["HTTP 400: expected form_data", true],
    ["HTTP 400: ContentType wrong", true],
    ["HTTP 402: multipart costs credits", false],
    ["HTTP 400: name too long", false],
    ["network down", false],
  ])("%s", (text, retry) => {
    expect(cloneNeedsMultipartRetry(text)).toBe(retry);
  });

  const options = { name: " Mine ", wavBytes: new Uint8Array(4), language: "zh-TW" };
  it("reads the cloned voice or builds it", () => {
    const full = readCloneReply({ voice: { id: "vc_1", name: "Mine" }, credits_remaining: 5 }, options);
    expect(full.voice).toMatchObject({ id: "vc_1", cloned: true, is_cloned: true, vendor_code: "cloned" });
    expect(full.provider_used).toBe("cloud-clone");
    expect(full.credits_remaining).toBe(5);
    const built = readCloneReply({ voice_id: "abc", provider: "fish" }, options);
    expect(built.voice).toMatchObject({ id: "abc", label: "Mine", locale: "zh-TW", cloned: true });
    expect(built.provider_used).toBe("fish");
    expect(() => readCloneReply({}, options)).toThrow("Cloud voice clone response missing cloned voice ID");
  });
});

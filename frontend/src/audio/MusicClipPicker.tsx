// Turns a song excerpt into the imported chime: load a preset or a file, trim up to two seconds,
// hand the clip (Base64 IMA-ADPCM) to its owner.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../backend";
import type { Lang } from "../texts";
import { decodeImaAdpcm } from "./imaAdpcm";
import { decodeAtClockRate, MAX_CLIP_S, musicClipFromBuffer } from "./musicClip";
import { audioEngine } from "./playback";
import { base64ToBytes, buildWavBytes } from "./wav";

const TEXTS = {
  title: ["Music clip", "音乐片段", "音樂片段"],
  rock: ["Rock launch", "摇滚起跑", "搖滾起跑"],
  arcade: ["Arcade victory", "街机凯旋", "街機凱旋"],
  importAudio: ["Import audio", "导入音频", "匯入音訊"],
  trim: ["Trim up to 2 seconds", "截取最多 2 秒", "擷取最多 2 秒"],
  start: ["Start", "起点", "起點"],
  length: ["Length", "时长", "時長"],
  preview: ["Preview on clock", "在闹钟试听", "在鬧鐘試聽"],
  failed: ["Could not open audio. Try MP3 or WAV.", "无法读取音频，请试试 MP3 或 WAV。", "無法讀取音訊，請試試 MP3 或 WAV。"],
} as const;
const pick = (lang: Lang, key: keyof typeof TEXTS) => TEXTS[key][lang === "zh-CN" ? 1 : lang === "zh-TW" ? 2 : 0];

export interface MusicClipPickerProps {
  lang: Lang;
  clip: string;
  connected: boolean;
  onChange(clipB64: string): void;
  onToast(text: string): void;
}

export function MusicClipPicker({ lang, clip, connected, onChange, onToast }: MusicClipPickerProps) {
  const [buffer, setBuffer] = useState<AudioBuffer | null>(null);
  const [start, setStart] = useState(0);
  const [length, setLength] = useState(0);
  const [playerUrl, setPlayerUrl] = useState("");
  const [loading, setLoading] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const request = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!clip) {
      setPlayerUrl("");
      return;
    }
    const wav = buildWavBytes(decodeImaAdpcm(base64ToBytes(clip)));
    const url = URL.createObjectURL(new Blob([wav.slice().buffer as ArrayBuffer], { type: "audio/wav" }));
    setPlayerUrl(url);
    return () => URL.revokeObjectURL(url);
  }, [clip]);

  const select = (decoded: AudioBuffer, s: number, d: number) => {
    setStart(s);
    setLength(d);
    onChange(musicClipFromBuffer(decoded, s, d));
  };

  const load = async (bytes: () => Promise<ArrayBuffer>) => {
    const mine = ++request.current;
    setLoading(true);
    try {
      const Engine = audioEngine();
      if (!Engine) throw new Error("WebAudio AudioContext is unavailable");
      const decoded = await decodeAtClockRate(Engine, await bytes());
      if (decoded.length === 0) throw new Error("Empty audio");
      if (mine !== request.current) return;
      setBuffer(decoded);
      select(decoded, 0, Math.min(MAX_CLIP_S, decoded.duration));
    } catch {
      if (mine === request.current) onToast(pick(lang, "failed"));
    } finally {
      if (mine === request.current) setLoading(false);
    }
  };
  const loadPreset = (id: string) =>
    void load(async () => {
      const res = await fetch(`clips/${id}.wav`);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      return res.arrayBuffer();
    });

  const preview = async () => {
    setPreviewing(true);
    try {
      await invoke("preview_music_clip", { clip });
    } catch (error) {
      onToast(error instanceof Error ? error.message : String(error));
    } finally {
      setPreviewing(false);
    }
  };

  const duration = buffer?.duration ?? 0;
  return (
    <div className="stack music-clip" data-testid="music-clip-picker">
      <div className="row-between wrap">
        <strong>{pick(lang, "title")}</strong>
        {loading && <span className="muted">…</span>}
      </div>
      <div className="button-row">
        <button type="button" className="btn" disabled={loading} onClick={() => loadPreset("rock-launch")}>
          {pick(lang, "rock")}
        </button>
        <button type="button" className="btn" disabled={loading} onClick={() => loadPreset("arcade-victory")}>
          {pick(lang, "arcade")}
        </button>
        <button type="button" className="btn" disabled={loading} onClick={() => fileInput.current?.click()}>
          {pick(lang, "importAudio")}
        </button>
        <input
          ref={fileInput}
          type="file"
          hidden
          accept="audio/*,.mp3,.wav,.m4a"
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (file) void load(() => file.arrayBuffer());
          }}
        />
      </div>
      {buffer && (
        <fieldset className="stack trim" disabled={loading}>
          <legend className="label">{pick(lang, "trim")}</legend>
          <label className="field">
            <span>{`${pick(lang, "start")} · ${start.toFixed(2)}`}</span>
            <input
              type="range"
              min={0}
              max={Math.max(0, duration - length)}
              step={0.01}
              value={start}
              onChange={(e) => select(buffer, Number(e.target.value), length)}
            />
          </label>
          <label className="field">
            <span>{`${pick(lang, "length")} · ${length.toFixed(2)}`}</span>
            <input
              type="range"
              min={Math.min(0.1, duration)}
              max={Math.min(duration, MAX_CLIP_S)}
              step={0.01}
              value={length}
              onChange={(e) => {
                const d = Number(e.target.value);
                select(buffer, Math.min(start, Math.max(0, duration - d)), d);
              }}
            />
          </label>
        </fieldset>
      )}
      {playerUrl && <audio controls src={playerUrl} />}
      {clip && (
        <button type="button" className="btn self-start" disabled={!connected || previewing || loading} onClick={() => void preview()}>
          {pick(lang, "preview")}
        </button>
      )}
    </div>
  );
}

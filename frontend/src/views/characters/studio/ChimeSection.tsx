// The completion chime: an imported music clip, presets, the four-note composer, a random one and
// an AI sound effect, previewed on the desktop and uploaded to the clock.
import { useState } from "react";
import { transcodeToAdpcm } from "../../../audio/capture";
import { CHIME_NOTES, SIGNATURE_SOUND_PRESETS, TIMBRES, presetLabel, previewChimeLive, randomChime, renderChimeAdpcm } from "../../../audio/chime";
import { MusicClipPicker } from "../../../audio/MusicClipPicker";
import { invoke } from "../../../backend";
import { generateStudioSfx, normalizeStudioBaseUrl, type StudioSfxResult } from "../../../cloud/studio";
import { errorText } from "../../../shell/viewProps";
import type { DeviceConfigV1 } from "../../../state/records";
import type { StudioContext } from "./studioContext";
import { SFX_PROMPT_MAX, composerNotes, groupDigits, type Audio } from "./soundStudioLogic";

interface UploadAnswer {
  adpcm_bytes?: number;
  via?: string;
  device_config?: DeviceConfigV1;
}

const SFX_DEFAULT_SEC = 1.2;

export function ChimeSection(ctx: StudioContext) {
  const { t, audio, lang, working } = ctx;
  const [uploading, setUploading] = useState(false);
  const [budget, setBudget] = useState("");
  const imported = typeof working.imported_chime === "string" && working.imported_chime !== "";
  const chosenLabel = imported ? (lang === "en" ? "Music clip" : lang === "zh-TW" ? "音樂片段" : "音乐片段") : presetLabel(audio.signature_sound, lang).label;
  const noChime = audio.signature_sound === "none";
  const current = {
    signatureSound: audio.signature_sound,
    notes: audio.custom_signature_notes,
    timbre: audio.custom_signature_timbre,
    tempoMs: audio.custom_signature_tempo_ms,
  };
  const playLive = (request: Parameters<typeof previewChimeLive>[0]) => void previewChimeLive({ ...request, volumePct: ctx.volume });

  const uploaded = (answer: UploadAnswer, fallbackBytes: number, budgetPrefix: string) => {
    const bytes = answer?.adpcm_bytes ?? fallbackBytes;
    ctx.editAudio({ signature_sound: "custom" }, { signature_adpcm_bytes: bytes, imported_chime: null });
    if (answer?.device_config) ctx.onDeviceConfigChange(answer.device_config);
    setBudget(`${budgetPrefix}${groupDigits(bytes)} B · ${answer?.via ?? ""}`);
    return bytes;
  };

  const upload = async () => {
    setUploading(true);
    try {
      const clip = renderChimeAdpcm(current);
      const answer = await invoke<UploadAnswer>("device_upload_signature_sound", { adpcmB64: clip.adpcmB64, activate: false });
      const bytes = uploaded(answer, clip.adpcmBytes.length, "");
      ctx.onToast(`${t.ucToastSigUploaded} (${groupDigits(bytes)} B)`);
    } catch (error) {
      ctx.onToast(errorText(error));
    } finally {
      setUploading(false);
    }
  };

  const choosePreset = (id: string) => {
    const preset = SIGNATURE_SOUND_PRESETS.find((p) => p.id === id)!;
    const patch: Partial<Audio> = { signature_sound: id };
    if (id !== "custom" && id !== "none")
      Object.assign(patch, { custom_signature_notes: [...preset.notes], custom_signature_timbre: preset.timbre, custom_signature_tempo_ms: preset.tempoMs });
    ctx.editAudio(patch, { imported_chime: null });
    playLive(id === "custom" ? current : { signatureSound: id });
  };

  const generateExclusive = () => {
    const made = randomChime();
    ctx.editAudio({ signature_sound: "custom", custom_signature_notes: made.notes, custom_signature_timbre: made.timbre, custom_signature_tempo_ms: made.tempoMs }, { imported_chime: null });
    playLive({ signatureSound: "custom", notes: made.notes, timbre: made.timbre, tempoMs: made.tempoMs });
  };

  const notes = composerNotes(audio.custom_signature_notes);
  const setNote = (index: number, value: number) => {
    const next = [...notes];
    next[index] = value;
    ctx.editAudio({ custom_signature_notes: next, signature_sound: "custom" });
  };

  return (
    <details className="card studio-chime" data-testid="studio-chime">
      <summary>
        <strong>{t.ucDoneChimeSettings}</strong>
        <span className="badge long-text">{chosenLabel}</span>
      </summary>
      <div className="stack">
        <p className="muted small">{t.ucDoneChimeSettingsHelp}</p>
        <MusicClipPicker
          lang={lang}
          clip={imported ? (working.imported_chime as string) : ""}
          connected={ctx.snapshot.connected}
          onChange={(clip) => ctx.editAudio({ signature_sound: "custom" }, { imported_chime: clip || null })}
          onToast={ctx.onToast}
        />
        <div className="button-row">
          <button type="button" className="btn" onClick={generateExclusive}>
            {t.ucGenerateExclusiveBtn}
          </button>
          <button type="button" className="btn" disabled={imported || noChime} onClick={() => playLive(current)}>
            {`▶ ${t.ucPreviewMacBtn}`}
          </button>
          <button type="button" className="btn" disabled={imported || noChime || uploading} onClick={() => void upload()} data-testid="studio-chime-upload">
            {`↑ ${uploading ? "…" : t.ucPushAdpcmToClockBtn}`}
          </button>
        </div>
        <div className="studio-grid-3" role="group" aria-label={t.ucDoneChimeSettings}>
          {SIGNATURE_SOUND_PRESETS.map((p) => {
            const label = presetLabel(p.id, lang);
            const chosen = !imported && audio.signature_sound === p.id;
            return (
              <button key={p.id} type="button" className={`choice ${chosen ? "active" : ""}`} aria-pressed={chosen} onClick={() => choosePreset(p.id)}>
                <strong className="long-text">{label.label}</strong>
                <span className="small muted long-text">{label.hint}</span>
              </button>
            );
          })}
        </div>
        <details className="studio-more">
          <summary>{`🎛️ ${t.ucAdvComposerToggle}`}</summary>
          <div className="stack">
            <span className="label">{t.ucCustomNotesLabel}</span>
            <div className="studio-grid-4">
              {notes.map((value, i) => (
                <select key={i} className="text-input" value={value} aria-label={`${t.ucCustomNotesLabel} ${i + 1}`} onChange={(e) => setNote(i, Number(e.target.value))}>
                  {!CHIME_NOTES.some((n) => n.freq === value) && <option value={value}>{`${value} Hz`}</option>}
                  {CHIME_NOTES.map((n) => (
                    <option key={n.freq} value={n.freq}>
                      {n.label}
                    </option>
                  ))}
                </select>
              ))}
            </div>
            <label className="field-row">
              <span className="label">{t.ucCustomTimbreLabel}</span>
              <select
                className="text-input"
                value={audio.custom_signature_timbre}
                onChange={(e) => ctx.editAudio({ custom_signature_timbre: e.target.value, signature_sound: "custom" })}
              >
                {TIMBRES.map((name) => (
                  <option key={name} value={name}>
                    {name}
                  </option>
                ))}
              </select>
            </label>
            <label className="field-row">
              <span className="label">{t.ucCustomTempoLabel}</span>
              <input
                type="range"
                min={40}
                max={500}
                step={5}
                value={audio.custom_signature_tempo_ms}
                onChange={(e) => ctx.editAudio({ custom_signature_tempo_ms: Number(e.target.value), signature_sound: "custom" })}
              />
              <span className="mono studio-value">{`${audio.custom_signature_tempo_ms} ms`}</span>
            </label>
            {budget && (
              <p className="small mono" data-testid="studio-budget">
                {`${t.ucAdpcmBudgetLabel}: ${renderChimeAdpcm(current).durationMs}ms · ${budget}`}
              </p>
            )}
          </div>
        </details>
        <SfxArea {...ctx} onUploaded={(answer, bytes, prefix) => uploaded(answer, bytes, prefix)} />
      </div>
    </details>
  );
}

function SfxArea(ctx: StudioContext & { onUploaded(answer: UploadAnswer, bytes: number, prefix: string): number }) {
  const { t, audio, catalog } = ctx;
  const [duration, setDuration] = useState(SFX_DEFAULT_SEC);
  const [generating, setGenerating] = useState(false);
  const [pushing, setPushing] = useState(false);
  const [result, setResult] = useState<StudioSfxResult | null>(null);
  const credits = catalog?.capabilities.sfx_credits ?? 15;
  const presets = [t.ucCloudSfxPreset1, t.ucCloudSfxPreset2, t.ucCloudSfxPreset3, t.ucCloudSfxPreset4];

  const generate = async () => {
    if (!ctx.isLoggedIn) {
      ctx.onToast(t.ucCloudNeedSignInToast);
      return;
    }
    if (!(audio.sfx_prompt ?? "").trim()) {
      ctx.onToast(t.ucCloudNeedPromptToast);
      return;
    }
    setGenerating(true);
    try {
      setResult(
        await generateStudioSfx(normalizeStudioBaseUrl(ctx.cloudBaseUrl), ctx.cloudAuthToken, { prompt: audio.sfx_prompt, durationSec: duration }, (bytes, limit) =>
          transcodeToAdpcm(bytes, limit),
        ),
      );
      ctx.onToast(t.ucCloudSfxToastReady);
      void ctx.onRefreshCloud();
    } catch (error) {
      ctx.onToast(errorText(error));
    } finally {
      setGenerating(false);
    }
  };

  const push = async () => {
    if (!result) return;
    setPushing(true);
    try {
      const answer = await invoke<UploadAnswer>("device_upload_signature_sound", { adpcmB64: result.adpcm_b64, activate: false });
      const bytes = ctx.onUploaded(answer, result.adpcm_bytes, `${result.provider_used} · `);
      ctx.onToast(`${t.ucCloudSfxToastPushed} (${groupDigits(bytes)} B)`);
    } catch (error) {
      ctx.onToast(errorText(error));
    } finally {
      setPushing(false);
    }
  };

  return (
    <div className="stack studio-box">
      <div className="row-between">
        <strong>{`✨ ${t.ucCloudSfxTitle}`}</strong>
        <span className="badge">{`~${credits} ${t.ucCloudCreditsBadge}`}</span>
      </div>
      {!ctx.isLoggedIn && (
        <div>
          <button type="button" className="btn amber-btn" onClick={ctx.onOpenCloud}>
            {t.ucCloudSignInGoBtn}
          </button>
        </div>
      )}
      <input
        className="text-input"
        value={audio.sfx_prompt ?? ""}
        maxLength={SFX_PROMPT_MAX}
        placeholder={t.ucCloudSfxPromptPlaceholder}
        aria-label={t.ucCloudSfxTitle}
        onChange={(e) => ctx.editAudio({ sfx_prompt: e.target.value })}
        data-testid="studio-sfx-prompt"
      />
      <div className="button-row">
        {presets.map((text) => (
          <button key={text} type="button" className="btn pill" onClick={() => ctx.editAudio({ sfx_prompt: text })}>
            {text}
          </button>
        ))}
      </div>
      <label className="field-row">
        <span className="label">{t.ucCloudSfxDurationLabel}</span>
        <input type="range" min={0.6} max={2} step={0.1} value={duration} onChange={(e) => setDuration(Number(e.target.value))} />
        <span className="mono studio-value">{`${duration.toFixed(1)}s`}</span>
      </label>
      <div className="button-row">
        <button type="button" className="btn primary" disabled={generating} onClick={() => void generate()} data-testid="studio-sfx-generate">
          {generating ? t.ucCloudSfxGeneratingBtn : `✨ ${t.ucCloudSfxGenerateBtn} (${credits} ${t.ucCloudCreditsBadge})`}
        </button>
      </div>
      {result && (
        <div className="button-row">
          <span className="badge mono long-text" data-testid="studio-sfx-result">
            {`${result.provider_used} · ${groupDigits(result.adpcm_bytes)} B · ${result.duration_ms}ms`}
          </span>
          <button type="button" className="btn ghost" onClick={() => ctx.player.toggle("cloud-sfx", result.wav_b64, ctx.volume * 0.5)}>
            {ctx.player.playing === "cloud-sfx" ? `⏹ ${t.ucCloudSfxStopWavBtn}` : `▶ ${t.ucCloudSfxPlayWavBtn}`}
          </button>
          <button type="button" className="btn" disabled={pushing} onClick={() => void push()} data-testid="studio-sfx-push">
            {pushing ? t.ucCloudSfxPushingClockBtn : `↑ ${t.ucCloudSfxPushClockBtn}`}
          </button>
        </div>
      )}
    </div>
  );
}

// Where the clock's voice comes from: chimes only, a built-in or system voice, a cloud voice or a
// cloned one, with auditions on the desktop and the clock and the quick clone drawer.
import { useEffect, useRef, useState } from "react";
import { importVoiceSample, startMicCapture, type MicHandle, type VoiceSample } from "../../../audio/capture";
import { bytesToBase64 } from "../../../audio/wav";
import { invoke } from "../../../backend";
import { clockLanguageRow } from "../../../catalogues/clockLanguages";
import { BUILTIN_VOICES, DEFAULT_BUILTIN_VOICE, builtinVoiceId, isBuiltinVoice, voiceDisplayName } from "../../../catalogues/voices";
import { cloneStudioVoice, deleteStudioVoice, normalizeStudioBaseUrl, vendorCodeFor, type StudioVoice } from "../../../cloud/studio";
import { errorText } from "../../../shell/viewProps";
import type { StudioContext } from "./studioContext";
import {
  CLONE_NAME_MAX,
  CLONE_SAMPLE_MIN_BYTES,
  FALLBACK_SYSTEM_VOICES,
  auditionLine,
  catalogVoice,
  chosenCloudVoice,
  clockAuditionLine,
  cloudCreditBadge,
  cloudVoiceGroups,
  effectiveProvider,
  enginePatch,
  engineOf,
  isCloned,
  isMechanical,
  mechanicalSwitch,
  ttsProviderEntry,
  voiceBlocked,
  voiceOptionText,
  voiceUnavailableText,
  type AuditionAnswer,
} from "./soundStudioLogic";

export function VoiceSourceCard(ctx: StudioContext) {
  const { t, audio } = ctx;
  const remembered = useRef<string | null>(null);
  const mechanical = isMechanical(audio);
  const engine = engineOf(audio);

  const toggleMechanical = (on: boolean) => {
    const step = mechanicalSwitch(audio, on, remembered.current);
    remembered.current = step.remembered;
    ctx.editAudio(step.patch);
  };

  return (
    <section className="card stack" aria-labelledby="studio-speaking">
      <div className="stack tight">
        <h3 id="studio-speaking">{t.ucSpeakingCardTitle}</h3>
        <p className="muted small">{t.ucSpeakingCardSub}</p>
      </div>
      <label className="switch-row">
        <span className="switch-text">
          <strong>{t.ucMechanicalToggleLabel}</strong>
          <span className="small muted">{t.ucMechanicalToggleSub}</span>
        </span>
        <input type="checkbox" role="switch" checked={mechanical} onChange={(e) => toggleMechanical(e.target.checked)} data-testid="studio-mechanical" />
      </label>
      {!mechanical && (
        <>
          <div className="studio-engines" role="group" aria-label={t.ucSpeakingCardTitle}>
            {(
              [
                ["system", `🖥️ ${t.ucVoiceEngineSystem}`],
                ["cloud", `☁️ ${t.ucVoiceEngineCloud}`],
                ["cloned", `🧬 ${t.ucSoundModeCloned}`],
              ] as const
            ).map(([id, label]) => (
              <button
                key={id}
                type="button"
                className={`choice ${engine === id ? "active" : ""}`}
                aria-pressed={engine === id}
                onClick={() => ctx.editAudio(enginePatch(audio, id))}
                data-testid={`studio-engine-${id}`}
              >
                <strong>{label}</strong>
              </button>
            ))}
          </div>
          {engine === "system" && <SystemVoicePanel {...ctx} />}
          {engine === "cloud" && <CloudVoicePanel {...ctx} />}
          {engine === "cloned" && <ClonedVoicePanel {...ctx} />}
          {(engine === "cloud" || engine === "cloned") && <CloneDrawer {...ctx} openByDefault={isCloned(audio)} />}
        </>
      )}
    </section>
  );
}

function useAuditions(ctx: StudioContext) {
  const { t, audio, catalog } = ctx;
  const run = async (key: string, call: () => Promise<string>) => {
    ctx.setAuditioning(key);
    try {
      const line = await call();
      ctx.setDetail(line);
      ctx.onToast(line);
    } catch (error) {
      ctx.onToast(errorText(error));
    } finally {
      ctx.setAuditioning(null);
    }
  };
  const local = (voice?: string) =>
    run(`local:${voice ?? ""}`, async () =>
      auditionLine(
        await invoke<AuditionAnswer>("audition_voice_sample", {
          mode: "local",
          locale: ctx.voiceLang,
          systemVoiceName: voice || (audio.system_voice_name ?? "").trim() || DEFAULT_BUILTIN_VOICE,
          volumePct: ctx.volume,
        }),
      ),
    );
  const cloud = () =>
    run("cloud", async () =>
      auditionLine(
        await invoke<AuditionAnswer>("audition_voice_sample", {
          mode: "cloud",
          locale: ctx.voiceLang,
          ttsVoiceId: chosenCloudVoice(audio),
          ttsProviderId: effectiveProvider(audio, catalog) || "auto",
          volumePct: ctx.volume,
        }),
      ),
    );
  const onClock = () => {
    if (!ctx.isLoggedIn) {
      ctx.onToast(t.ucCloudNeedSignInToast);
      return Promise.resolve();
    }
    const id = chosenCloudVoice(audio);
    const voice = catalogVoice(catalog, id);
    const locale = voice && voice.locale && voice.locale !== "auto" ? voice.locale : ctx.voiceLang;
    return run("clock", async () =>
      clockAuditionLine(
        await invoke<AuditionAnswer>("audition_cloud_voice_on_clock", {
          ttsVoiceId: id,
          ttsProviderId: effectiveProvider(audio, catalog) || "auto",
          locale,
        }),
        t,
      ),
    );
  };
  return { local, cloud, onClock };
}

function SystemVoicePanel(ctx: StudioContext) {
  const { t, audio } = ctx;
  const installed = ctx.systemVoices;
  const auditions = useAuditions(ctx);
  const current = (audio.system_voice_name ?? "").trim();
  const builtin = isBuiltinVoice(current);
  const chosenBuiltin = builtin ? builtinVoiceId(current) : "";
  const choose = (name: string) => ctx.editAudio({ sound_mode: "human", voice_engine: "system", system_voice_name: name });
  const options = installed.length
    ? installed.map((v) => ({ value: v.name, label: v.locale ? `${v.name} (${v.locale})` : v.name }))
    : FALLBACK_SYSTEM_VOICES;
  const texts = t as unknown as Record<string, string>;

  return (
    <div className="stack studio-panel" data-testid="studio-system-panel">
      <div className="badge-row start">
        <span className="badge green">{t.ucLocalSayZeroCreditsTag}</span>
        <span className="long-text">{`${voiceDisplayName(current, t) || current} (${clockLanguageRow(ctx.voiceLang).nativeLabel})`}</span>
      </div>
      <div>
        <strong>{t.ucBuiltinVoicesTitle}</strong>
        <p className="muted small">{t.ucBuiltinVoicesSub}</p>
      </div>
      <div className="studio-grid-2">
        {BUILTIN_VOICES.map((v) => {
          const chosen = chosenBuiltin === v.id && builtin;
          return (
            <div
              key={v.id}
              role="button"
              tabIndex={0}
              aria-pressed={chosen}
              className={`choice studio-voice ${chosen ? "active" : ""}`}
              onClick={() => choose(v.id)}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  choose(v.id);
                }
              }}
              data-testid={`studio-builtin-${v.id.slice(8)}`}
            >
              <span className="grow stack tight">
                <strong className="long-text">{texts[v.titleKey]}</strong>
                <span className="small muted long-text">{texts[v.subKey]}</span>
              </span>
              {v.id === DEFAULT_BUILTIN_VOICE && <span className="badge">{t.ucBuiltinDefaultBadge}</span>}
              <button
                type="button"
                className="btn ghost small-btn"
                disabled={ctx.auditioning !== null}
                onClick={(e) => {
                  e.stopPropagation();
                  void auditions.local(v.id);
                }}
              >
                {t.ucBuiltinAuditionShort}
              </button>
            </div>
          );
        })}
      </div>
      <div className={`stack studio-box ${builtin ? "" : "highlight"}`}>
        <div className="row-between">
          <span className="label">{t.ucSystemVoiceLabel}</span>
          {!builtin && (
            <button type="button" className="btn ghost" onClick={() => choose(DEFAULT_BUILTIN_VOICE)}>
              {t.ucBackToBuiltinVoiceBtn}
            </button>
          )}
        </div>
        <div className="field-row">
          <select
            className="text-input grow"
            value={builtin ? "" : current}
            onChange={(e) => choose(e.target.value || DEFAULT_BUILTIN_VOICE)}
            aria-label={t.ucSystemVoiceLabel}
            data-testid="studio-system-voice"
          >
            <option value="">{t.ucSystemVoiceAuto}</option>
            {!builtin && !options.some((o) => o.value === current) && <option value={current}>{current}</option>}
            {options.map((o) => (
              <option key={o.value + o.label} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
          <button type="button" className="btn" disabled={ctx.auditioning !== null} onClick={() => void auditions.local()}>
            {ctx.auditioning?.startsWith("local:") ? t.nudgeAuditioning : t.ucSystemVoiceAuditionBtn}
          </button>
        </div>
      </div>
    </div>
  );
}

function RefreshButton(ctx: StudioContext) {
  return (
    <button type="button" className="btn ghost" disabled={ctx.catalogLoading} onClick={() => void ctx.reloadCatalog(false)}>
      {`↻ ${ctx.catalogLoading ? "…" : ctx.t.ucCloudRefreshVoicesBtn}`}
    </button>
  );
}

function SignInLine(ctx: StudioContext) {
  if (ctx.isLoggedIn) return null;
  return (
    <div className="studio-signin row-between">
      <span>{ctx.t.ucCloudSignInPromptTitle}</span>
      <button type="button" className="btn" onClick={ctx.onOpenCloud}>
        {ctx.t.ucCloudSignInGoBtn}
      </button>
    </div>
  );
}

function AuditionButtons(ctx: StudioContext & { extraDisabled?: boolean }) {
  const { t, audio, catalog } = ctx;
  const auditions = useAuditions(ctx);
  const disabled = ctx.auditioning !== null || voiceBlocked(audio, catalog, t) || ctx.extraDisabled === true;
  return (
    <div className="button-row">
      <button type="button" className="btn" disabled={disabled} onClick={() => void auditions.cloud()} data-testid="studio-audition-mac">
        {ctx.auditioning === "cloud" ? t.nudgeAuditioning : t.ucCloudVoiceAuditionOnMac}
      </button>
      <button type="button" className="btn" disabled={disabled} onClick={() => void auditions.onClock()} data-testid="studio-audition-clock">
        {ctx.auditioning === "clock" ? t.nudgeAuditioning : t.ucCloudVoiceAuditionOnClock}
      </button>
    </div>
  );
}

function CloudVoicePanel(ctx: StudioContext) {
  const { t, audio, catalog } = ctx;
  const id = chosenCloudVoice(audio);
  const auto = id === "auto";
  const voice = catalogVoice(catalog, id);
  const provider = effectiveProvider(audio, catalog);
  const entry = ttsProviderEntry(catalog, provider);
  const groups = cloudVoiceGroups(catalog);
  const known = groups.some((g) => g.voices.some((v) => v.id === id));
  const blocked = voiceBlocked(audio, catalog, t);
  const providerNote = voice ? voiceUnavailableText(voice, catalog, t) || (blocked ? t.ucCloudVoiceUnavailable : t.ucCloudProviderFollowsVoice) : blocked ? t.ucCloudVoiceUnavailable : t.ucCloudProviderFollowsVoice;
  const providers = catalog?.capabilities.tts_providers ?? [];

  const chooseVoice = (value: string) => {
    const picked = catalogVoice(catalog, value);
    ctx.editAudio({ sound_mode: "human", voice_engine: "cloud", tts_voice_id: value, tts_provider_id: (picked?.provider_id ?? "").trim() });
  };

  return (
    <div className="stack studio-panel" data-testid="studio-cloud-panel">
      <div className="row-between">
        <span className="badge" data-testid="studio-cloud-cost">{cloudCreditBadge(audio, catalog, t)}</span>
        <RefreshButton {...ctx} />
      </div>
      <SignInLine {...ctx} />
      <label className="field">
        <span className="label">{t.ucCloudVoiceLabel}</span>
        <select className="text-input" value={auto ? "" : id} onChange={(e) => chooseVoice(e.target.value)} data-testid="studio-voice-select">
          <option value="">{t.ucCloudVoiceOptAuto}</option>
          {!auto && !known && <option value={id}>{id}</option>}
          {groups.map((g) => (
            <optgroup key={g.code} label={`${t.ucCloudVoiceGroupVendorPrefix}: ${g.name}`}>
              {g.voices.map((v) => (
                <option key={v.id} value={v.id} disabled={voiceUnavailableText(v, catalog, t) !== ""}>
                  {voiceOptionText(v, catalog, t)}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
      </label>
      <div className="field">
        <span className="label">{t.ucCloudVoiceProviderLabel}</span>
        {auto ? (
          <>
            <select
              className="text-input"
              value={(audio.tts_provider_id ?? "").trim() === "auto" ? "" : (audio.tts_provider_id ?? "").trim()}
              onChange={(e) => ctx.editAudio({ tts_provider_id: e.target.value })}
              aria-label={t.ucCloudVoiceProviderLabel}
            >
              <option value="">{t.ucCloudProviderAuto}</option>
              {provider && provider !== "auto" && !providers.some((p) => p.id === provider) && <option value={provider}>{provider}</option>}
              {providers.map((p) => (
                <option key={p.id} value={p.id} disabled={!p.enabled}>
                  {p.credits_cost !== null ? `${p.name} (${p.credits_cost} ${t.ucCloudCreditsBadge})` : p.name}
                </option>
              ))}
            </select>
            {(!provider || provider === "auto") && <span className="small muted">{t.ucCloudProviderAutoHelp}</span>}
          </>
        ) : (
          <>
            <span className="studio-readonly long-text">
              {entry?.name || (voice ? voiceVendorName(voice) : "") || provider || t.ucCloudProviderAuto}
            </span>
            <span className="small muted">{providerNote}</span>
          </>
        )}
      </div>
      <AuditionButtons {...ctx} />
    </div>
  );
}

function voiceVendorName(voice: StudioVoice): string {
  return vendorCodeFor(voice.vendor_code, voice.provider_id ?? "", voice.id).name;
}

function ClonedVoicePanel(ctx: StudioContext) {
  const { t, audio, catalog } = ctx;
  const clones = catalog?.cloned_voices ?? [];
  const [deleting, setDeleting] = useState<string | null>(null);
  const id = (audio.tts_voice_id ?? "").trim();
  const caps = catalog?.capabilities;
  const voice = catalogVoice(catalog, id);
  const ttsCost = voice?.credits_cost ?? caps?.tts_credits ?? 2;

  const choose = (v: StudioVoice) =>
    ctx.editAudio({ sound_mode: "cloned", voice_engine: "cloud", tts_voice_id: v.id, tts_provider_id: (v.provider_id ?? "").trim() || audio.tts_provider_id });

  const remove = async (v: StudioVoice) => {
    if (!ctx.isLoggedIn) {
      ctx.onToast(t.ucCloudNeedSignInToast);
      return;
    }
    if (!window.confirm(t.ucCloudCloneDeleteConfirm.replace("{name}", v.label || v.id))) return;
    setDeleting(v.id);
    try {
      await deleteStudioVoice(normalizeStudioBaseUrl(ctx.cloudBaseUrl), ctx.cloudAuthToken, v.id);
      if (v.id === id) ctx.editAudio({ tts_voice_id: "" });
      ctx.onToast(`${t.ucCloudCloneToastDeleted}: ${v.label || v.id}`);
      void ctx.reloadCatalog(true);
    } catch (error) {
      ctx.onToast(errorText(error));
    } finally {
      setDeleting(null);
    }
  };

  return (
    <div className="stack studio-panel" data-testid="studio-cloned-panel">
      <div className="row-between">
        <strong>{`🧬 ${t.ucClonedVoiceSelectLabel} (${clones.length})`}</strong>
        <div className="button-row">
          <span className="badge">{`TTS ~${ttsCost} · Clone ~${caps?.clone_credits ?? 30} ${t.ucCloudCreditsBadge}`}</span>
          <RefreshButton {...ctx} />
        </div>
      </div>
      <SignInLine {...ctx} />
      {clones.length === 0 ? (
        <p className="muted small studio-empty" data-testid="studio-clone-empty">
          {t.ucClonedVoiceNone}
        </p>
      ) : (
        <ul className="studio-list" data-testid="studio-clone-list">
          {clones.map((v) => (
            <li key={v.id} className={`row-between ${v.id === id ? "active" : ""}`}>
              <button type="button" className="studio-clone-row grow" aria-pressed={v.id === id} onClick={() => choose(v)}>
                <strong className="long-text">{v.label}</strong>
                <span className="muted mono small long-text">{`${v.id} · ${v.locale}`}</span>
              </button>
              <button
                type="button"
                className="btn ghost"
                disabled={deleting !== null}
                onClick={() => void remove(v)}
                data-testid={`studio-clone-delete-${v.id}`}
              >
                {deleting === v.id ? "…" : `🗑 ${t.ucCloudCloneDeleteBtn}`}
              </button>
            </li>
          ))}
        </ul>
      )}
      <AuditionButtons {...ctx} extraDisabled={!id} />
    </div>
  );
}

interface Sample extends VoiceSample {
  wavB64: string;
}

function CloneDrawer(ctx: StudioContext & { openByDefault: boolean }) {
  const { t, catalog } = ctx;
  const [name, setName] = useState("");
  const [provider, setProvider] = useState("auto");
  const [sample, setSample] = useState<Sample | null>(null);
  const [cloning, setCloning] = useState(false);
  const [recording, setRecording] = useState<{ seconds: number; level: number } | null>(null);
  const mic = useRef<MicHandle | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  useEffect(() => () => mic.current?.cancel(), []);
  const caps = catalog?.capabilities;
  const cost = caps?.clone_credits ?? 30;

  const keep = (s: VoiceSample) => setSample({ ...s, wavB64: bytesToBase64(s.wavBytes) });
  const finished = (s: VoiceSample) => {
    mic.current = null;
    setRecording(null);
    const seconds = Math.round(s.durationSec);
    keep({ ...s, fileName: `mic_${seconds}s_16k.wav`, mimeType: "audio/wav" });
  };

  const record = async () => {
    if (mic.current) {
      const handle = mic.current;
      try {
        finished(await handle.stop());
      } catch (error) {
        mic.current = null;
        setRecording(null);
        ctx.onToast(errorText(error));
      }
      return;
    }
    try {
      setRecording({ seconds: 0, level: 0 });
      mic.current = await startMicCapture(
        (seconds, level) => setRecording({ seconds, level }),
        (s) => finished(s),
      );
    } catch (error) {
      mic.current = null;
      setRecording(null);
      ctx.onToast(errorText(error));
    }
  };

  const pick = async (file: File | undefined) => {
    if (!file) return;
    try {
      keep(await importVoiceSample(file));
    } catch (error) {
      ctx.onToast(errorText(error));
    }
  };

  const submit = async () => {
    if (!ctx.isLoggedIn) {
      ctx.onToast(t.ucCloudNeedSignInToast);
      return;
    }
    if (!name.trim() || !sample || sample.wavBytes.length < CLONE_SAMPLE_MIN_BYTES) {
      ctx.onToast(t.ucCloudNeedCloneInputsToast);
      return;
    }
    setCloning(true);
    try {
      const result = await cloneStudioVoice(normalizeStudioBaseUrl(ctx.cloudBaseUrl), ctx.cloudAuthToken, {
        name: name.trim(),
        wavBytes: sample.wavBytes,
        fileName: sample.fileName,
        mimeType: sample.mimeType,
        language: ctx.voiceLang,
        providerId: provider,
      });
      setName("");
      setSample(null);
      const v = result.voice;
      ctx.editAudio({
        sound_mode: "cloned",
        voice_engine: "cloud",
        tts_voice_id: v.id,
        tts_provider_id: (v.provider_id ?? "").trim() || ctx.audio.tts_provider_id,
      });
      ctx.onToast(`${t.ucCloudCloneToastOk}: ${v.label} (${v.id})`);
      void ctx.reloadCatalog(true);
      void ctx.onRefreshCloud();
    } catch (error) {
      ctx.onToast(errorText(error));
    } finally {
      setCloning(false);
    }
  };

  return (
    <details className="studio-drawer" open={ctx.openByDefault || undefined}>
      <summary>{`🎙️ ${t.ucQuickCloneDrawerToggle}`}</summary>
      <div className="stack">
        <p className="muted small">{t.ucCloudCloneSub}</p>
        <div className="studio-grid-2">
          <label className="field">
            <span className="label">{t.ucCloudCloneNameLabel}</span>
            <input className="text-input" value={name} maxLength={CLONE_NAME_MAX} onChange={(e) => setName(e.target.value)} data-testid="studio-clone-name" />
          </label>
          <label className="field">
            <span className="label">{t.ucCloudCloneProviderLabel}</span>
            <select className="text-input" value={provider} onChange={(e) => setProvider(e.target.value)}>
              <option value="auto">{t.ucCloudCloneProviderAuto}</option>
              {(caps?.clone_providers ?? []).map((p) => (
                <option key={p.id} value={p.id} disabled={!p.enabled}>
                  {p.credits_cost !== null ? `${p.name} (${p.credits_cost} ${t.ucCloudCreditsBadge})` : p.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="button-row">
          <button type="button" className={`btn ${recording ? "danger" : ""}`} onClick={() => void record()} data-testid="studio-clone-record">
            {recording ? `⏹ ${t.ucCloudCloneRecordStopBtn} (${recording.seconds.toFixed(1)}s)` : `🎤 ${t.ucCloudCloneRecordStartBtn}`}
          </button>
          <button type="button" className="btn" disabled={recording !== null} onClick={() => fileInput.current?.click()}>
            {`📁 ${t.ucCloudClonePickFileBtn}`}
          </button>
          <input
            ref={fileInput}
            type="file"
            accept="audio/*,.wav,.mp3,.m4a,.ogg,.webm,.flac"
            className="visually-hidden"
            tabIndex={-1}
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = "";
              void pick(file);
            }}
            data-testid="studio-clone-file"
          />
        </div>
        {recording && (
          <div className="studio-level" aria-hidden="true">
            <div style={{ width: `${Math.round(recording.level * 100)}%` }} />
          </div>
        )}
        {sample && (
          <div className="button-row">
            <span className="badge green" data-testid="studio-clone-sample">
              {`✓ ${t.ucCloudCloneSampleReady} · ${sample.durationSec}s · ${Math.round(sample.wavBytes.length / 1024)} KB`}
            </span>
            <button type="button" className="btn ghost" onClick={() => ctx.player.toggle("clone-sample", sample.wavB64, ctx.volume)}>
              {ctx.player.playing === "clone-sample" ? `⏹ ${t.ucCloudSfxStopWavBtn}` : `▶ ${t.ucCloudClonePlaySampleBtn}`}
            </button>
            <button type="button" className="btn ghost" onClick={() => setSample(null)}>
              {t.ucCloudCloneClearSampleBtn}
            </button>
          </div>
        )}
        <div className="button-row">
          <button type="button" className="btn primary" disabled={cloning || recording !== null} onClick={() => void submit()} data-testid="studio-clone-submit">
            {cloning ? t.ucCloudCloneSubmittingBtn : `🧬 ${t.ucCloudCloneSubmitBtn} (${cost} ${t.ucCloudCreditsBadge})`}
          </button>
        </div>
      </div>
    </details>
  );
}

// The cloud sound and voice studio: AI sound effects, the cloud's voices and personal voice
// clones, all through the studio client. Signed out, it offers the way to sign in.
import { useCallback, useEffect, useMemo, useState } from "react";
import { transcodeToAdpcm, VOICE_SAMPLE_MAX_S } from "../../audio/capture";
import { playAudioBase64, stopAudioPlayback } from "../../audio/playback";
import {
  cloneStudioVoice,
  deleteStudioVoice,
  fetchStudioVoices,
  generateStudioSfx,
  normalizeStudioBaseUrl,
  vendorCodeFor,
  type StudioCatalog,
  type StudioSfxResult,
  type StudioVoice,
} from "../../cloud/studio";
import { failureText, type ViewProps } from "../../shell/viewProps";
import "./studio.css";

const SFX_DEFAULT_SEC = 1.2;

interface Sample {
  name: string;
  wavBytes: Uint8Array;
  wavB64: string;
}

// Voices grouped for the choice: the user's clones first, then one group per vendor.
export function groupStudioVoices(catalog: StudioCatalog | null): Array<{ key: string; label: string; voices: StudioVoice[] }> {
  if (!catalog) return [];
  const groups = new Map<string, { key: string; label: string; voices: StudioVoice[] }>();
  for (const voice of catalog.voices) {
    const vendor = vendorCodeFor(voice.vendor_code, voice.provider_id ?? "", voice.id);
    const group = groups.get(vendor.code) ?? { key: vendor.code, label: vendor.name, voices: [] };
    group.voices.push(voice);
    groups.set(vendor.code, group);
  }
  return [...groups.values()];
}

export function CloudStudioPanel(p: ViewProps) {
  const t = p.t;
  const baseUrl = normalizeStudioBaseUrl(p.cloudBaseUrl);
  const token = p.cloudAuthToken;
  const [catalog, setCatalog] = useState<StudioCatalog | null>(null);
  const [loading, setLoading] = useState(false);
  const [prompt, setPrompt] = useState("");
  const [duration, setDuration] = useState(SFX_DEFAULT_SEC);
  const [generating, setGenerating] = useState(false);
  const [sfx, setSfx] = useState<StudioSfxResult | null>(null);
  const [playing, setPlaying] = useState<string | null>(null);
  const [cloneName, setCloneName] = useState("");
  const [cloneProvider, setCloneProvider] = useState("auto");
  const [sample, setSample] = useState<Sample | null>(null);
  const [cloning, setCloning] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);

  const load = useCallback(
    async (quiet: boolean) => {
      if (!p.isLoggedIn) return;
      setLoading(true);
      try {
        setCatalog(await fetchStudioVoices(baseUrl, token));
      } catch (error) {
        if (!quiet) p.onToast(failureText(t.ucCloudRefreshVoicesBtn, error));
      } finally {
        setLoading(false);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [baseUrl, token, p.isLoggedIn],
  );

  useEffect(() => {
    void load(true);
  }, [load]);
  useEffect(() => () => stopAudioPlayback(), []);

  const groups = useMemo(() => groupStudioVoices(catalog), [catalog]);
  const caps = catalog?.capabilities;

  if (!p.isLoggedIn) {
    return (
      <section className="card stack studio" data-testid="cloud-studio">
        <span className="badge signal">{t.ucCloudStudioPill}</span>
        <h3 className="panel-title">{t.ucCloudSignInPromptTitle}</h3>
        <p className="muted small">{t.ucCloudSignInPromptSub}</p>
        <div className="button-row">
          <button type="button" className="btn primary" onClick={p.onOpenCloud} data-testid="studio-sign-in">
            {t.ucCloudSignInGoBtn}
          </button>
          <span className="badge">{t.ucLocalSayZeroCreditsTag}</span>
        </div>
      </section>
    );
  }

  const play = (key: string, wavB64: string) => {
    if (playing === key) {
      stopAudioPlayback();
      setPlaying(null);
      return;
    }
    setPlaying(key);
    void playAudioBase64(wavB64, "audio/wav", () => setPlaying((now) => (now === key ? null : now))).catch((error) => {
      setPlaying(null);
      p.onToast(failureText(t.ucCloudSfxPlayWavBtn, error));
    });
  };

  const generate = async () => {
    if (!prompt.trim()) {
      p.onToast(t.ucCloudNeedPromptToast);
      return;
    }
    setGenerating(true);
    try {
      const result = await generateStudioSfx(baseUrl, token, { prompt, durationSec: duration }, (bytes, budget) =>
        transcodeToAdpcm(bytes, budget),
      );
      setSfx(result);
      p.onToast(t.ucCloudSfxToastReady);
      // The account's balance is what the header shows; the call changed it.
      void p.onRefreshCloud();
    } catch (error) {
      p.onToast(failureText(t.ucCloudSfxGenerateBtn, error));
    } finally {
      setGenerating(false);
    }
  };

  const pickFile = async (file: File | undefined) => {
    if (!file) return;
    try {
      const clip = await transcodeToAdpcm(new Uint8Array(await file.arrayBuffer()), VOICE_SAMPLE_MAX_S * 8000 + 4);
      setSample({ name: file.name, wavBytes: clip.wavBytes, wavB64: clip.wavB64 });
    } catch (error) {
      p.onToast(failureText(t.ucCloudClonePickFileBtn, error));
    }
  };

  const clone = async () => {
    if (!cloneName.trim() || !sample) {
      p.onToast(t.ucCloudNeedCloneInputsToast);
      return;
    }
    setCloning(true);
    try {
      const result = await cloneStudioVoice(baseUrl, token, {
        name: cloneName,
        wavBytes: sample.wavBytes,
        fileName: "sample.wav",
        mimeType: "audio/wav",
        language: p.settings.asr_locale || "en-US",
        providerId: cloneProvider,
      });
      await p.onUpdateSettings({ ...p.settings, cloud_tts_voice: result.voice.id });
      p.onToast(t.ucCloudCloneToastOk);
      void p.onRefreshCloud();
      setSample(null);
      setCloneName("");
      await load(true);
    } catch (error) {
      p.onToast(failureText(t.ucCloudCloneSubmitBtn, error));
    } finally {
      setCloning(false);
    }
  };

  const remove = async (voice: StudioVoice) => {
    if (!window.confirm(t.ucCloudCloneDeleteConfirm.replace("{name}", voice.label))) return;
    setDeleting(voice.id);
    try {
      await deleteStudioVoice(baseUrl, token, voice.id);
      if (p.settings.cloud_tts_voice === voice.id) await p.onUpdateSettings({ ...p.settings, cloud_tts_voice: "auto" });
      p.onToast(t.ucCloudCloneToastDeleted);
      void p.onRefreshCloud();
      await load(true);
    } catch (error) {
      p.onToast(failureText(t.ucCloudCloneDeleteBtn, error));
    } finally {
      setDeleting(null);
    }
  };

  const presets = [t.ucCloudSfxPreset1, t.ucCloudSfxPreset2, t.ucCloudSfxPreset3, t.ucCloudSfxPreset4];
  const minSec = caps?.sfx_min_duration_sec ?? 0.6;
  const maxSec = caps?.sfx_max_duration_sec ?? 2;

  return (
    <section className="stack studio" data-testid="cloud-studio">
      <div className="row-between card studio-head">
        <span className="badge signal">{t.ucCloudStudioPill}</span>
        <div className="button-row">
          <span className="badge green" data-testid="studio-credits">{`${t.ucCloudCreditsBadge}: ${p.cloudCreditsBalance}`}</span>
          <button type="button" className="btn ghost" disabled={loading} onClick={() => void load(false)}>
            {`↻ ${t.ucCloudRefreshVoicesBtn}`}
          </button>
        </div>
      </div>

      <div className="card stack">
        <div className="row-between">
          <h3 className="panel-title">{t.ucCloudSfxTitle}</h3>
          <span className="badge">{`${t.ucCloudSfxBadge} · ${caps?.sfx_credits ?? 15} ${t.ucCloudCreditsBadge}`}</span>
        </div>
        <label className="field">
          <span className="label">{t.ucCloudSfxPromptLabel}</span>
          <input
            className="text-input"
            value={prompt}
            maxLength={300}
            placeholder={t.ucCloudSfxPromptPlaceholder}
            onChange={(e) => setPrompt(e.target.value)}
            data-testid="studio-sfx-prompt"
          />
        </label>
        <div className="button-row">
          {presets.map((text) => (
            <button key={text} type="button" className="btn pill" onClick={() => setPrompt(text)}>
              {text}
            </button>
          ))}
        </div>
        <label className="field">
          <span className="label">{`${t.ucCloudSfxDurationLabel}: ${duration.toFixed(1)} s`}</span>
          <input
            type="range"
            min={minSec}
            max={maxSec}
            step={0.1}
            value={duration}
            onChange={(e) => setDuration(Number(e.target.value))}
          />
        </label>
        <div className="button-row">
          <button type="button" className="btn primary" disabled={generating} onClick={() => void generate()} data-testid="studio-sfx-generate">
            {generating ? t.ucCloudSfxGeneratingBtn : t.ucCloudSfxGenerateBtn}
          </button>
          {sfx && (
            <>
              <button type="button" className="btn" onClick={() => play("sfx", sfx.wav_b64)} data-testid="studio-sfx-play">
                {playing === "sfx" ? t.ucCloudSfxStopWavBtn : t.ucCloudSfxPlayWavBtn}
              </button>
              <span className="badge mono" data-testid="studio-sfx-result">
                {`${(sfx.duration_ms / 1000).toFixed(2)} s · ${sfx.adpcm_bytes} B · ${sfx.provider_used}`}
              </span>
            </>
          )}
        </div>
      </div>

      <div className="card stack">
        <div className="row-between">
          <h3 className="panel-title">{t.ucCloudVoiceTitle}</h3>
          <span className="badge">{`${t.ucCloudVoiceBadge} · ${caps?.tts_credits ?? 2} ${t.ucCloudCreditsBadge}`}</span>
        </div>
        <label className="field">
          <span className="label">{t.ucCloudVoiceSelectLabel}</span>
          <select
            className="text-input"
            value={p.settings.cloud_tts_voice || "auto"}
            onChange={(e) => void p.onUpdateSettings({ ...p.settings, cloud_tts_voice: e.target.value })}
            data-testid="studio-voice-select"
          >
            <option value="auto">{t.ucCloudVoiceOptAuto}</option>
            {catalog && catalog.cloned_voices.length > 0 && (
              <optgroup label={t.ucCloudVoiceGroupCloned}>
                {catalog.cloned_voices.map((v) => (
                  <option key={v.id} value={v.id}>
                    {v.label}
                  </option>
                ))}
              </optgroup>
            )}
            {groups.map((g) => (
              <optgroup key={g.key} label={`${t.ucCloudVoiceGroupVendorPrefix}: ${g.label}`}>
                {g.voices.map((v) => (
                  <option key={v.id} value={v.id}>
                    {v.locale === "auto" ? v.label : `${v.label} (${v.locale})`}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
        </label>
      </div>

      <div className="card stack">
        <div className="row-between">
          <h3 className="panel-title">{t.ucCloudCloneTitle}</h3>
          <span className="badge">{`${caps?.clone_credits ?? 30} ${t.ucCloudCreditsBadge}`}</span>
        </div>
        <p className="muted small">{t.ucCloudCloneSub}</p>
        <div className="studio-grid">
          <label className="field">
            <span className="label">{t.ucCloudCloneNameLabel}</span>
            <input
              className="text-input"
              value={cloneName}
              maxLength={60}
              placeholder={t.ucCloudCloneNamePlaceholder}
              onChange={(e) => setCloneName(e.target.value)}
              data-testid="studio-clone-name"
            />
          </label>
          <label className="field">
            <span className="label">{t.ucCloudCloneProviderLabel}</span>
            <select className="text-input" value={cloneProvider} onChange={(e) => setCloneProvider(e.target.value)}>
              <option value="auto">{t.ucCloudCloneProviderAuto}</option>
              {(caps?.clone_providers ?? []).map((provider) => (
                <option key={provider.id} value={provider.id} disabled={!provider.enabled}>
                  {provider.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="button-row">
          <label className="btn">
            {t.ucCloudClonePickFileBtn}
            <input
              type="file"
              accept="audio/*"
              className="visually-hidden"
              onChange={(e) => void pickFile(e.target.files?.[0])}
              data-testid="studio-clone-file"
            />
          </label>
          {sample && (
            <>
              <span className="badge green" data-testid="studio-clone-sample">{`${t.ucCloudCloneSampleReady} · ${sample.name}`}</span>
              <button type="button" className="btn ghost" onClick={() => play("sample", sample.wavB64)}>
                {playing === "sample" ? t.ucCloudSfxStopWavBtn : t.ucCloudClonePlaySampleBtn}
              </button>
              <button type="button" className="btn ghost" onClick={() => setSample(null)}>
                {t.ucCloudCloneClearSampleBtn}
              </button>
            </>
          )}
        </div>
        <div className="button-row">
          <button type="button" className="btn primary" disabled={cloning} onClick={() => void clone()} data-testid="studio-clone-submit">
            {cloning ? t.ucCloudCloneSubmittingBtn : t.ucCloudCloneSubmitBtn}
          </button>
        </div>
        <h4 className="label">{t.ucCloudCloneMyListTitle}</h4>
        {!catalog || catalog.cloned_voices.length === 0 ? (
          <p className="muted small" data-testid="studio-clone-empty">{t.ucCloudCloneEmptyHint}</p>
        ) : (
          <ul className="studio-list" data-testid="studio-clone-list">
            {catalog.cloned_voices.map((voice) => (
              <li key={voice.id} className="row-between">
                <span className="grow clip-text">
                  <strong>{voice.label}</strong> <span className="muted mono small">{voice.id}</span>
                </span>
                <button
                  type="button"
                  className="btn ghost"
                  disabled={deleting === voice.id}
                  onClick={() => void remove(voice)}
                  data-testid={`studio-clone-delete-${voice.id}`}
                >
                  {t.ucCloudCloneDeleteBtn}
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

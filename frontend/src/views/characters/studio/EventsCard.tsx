// What the clock does on the three events (task done, approval needed, notification), each with a
// preview of the scene as the working copy would play it.
import { useState } from "react";
import { clockLanguageRow, confirmationPhrase, notificationPhrase } from "../../../catalogues/clockLanguages";
import { presetLabel } from "../../../audio/chime";
import { errorText } from "../../../shell/viewProps";
import type { TextTable } from "../../../texts";
import type { StudioContext } from "./studioContext";
import {
  COMPLETION_PHRASES,
  PHRASE_MAX,
  POETIC_MAX,
  effectiveProvider,
  engineOf,
  isMechanical,
  localModelStatusLine,
  sceneButtons,
  scenePreviewText,
  smartAvailable,
  type Audio,
  type SceneMode,
} from "./soundStudioLogic";
import { previewAudioScene, type SceneKey } from "./studioCalls";

type ModeKey = "on_done_mode" | "on_confirm_mode" | "on_notify_mode";

const SCENES: { key: SceneKey; icon: string; title: keyof TextTable; desc: keyof TextTable; field: ModeKey }[] = [
  { key: "done", icon: "✅", title: "ucSceneDoneTitle", desc: "ucSceneDoneDesc", field: "on_done_mode" },
  { key: "confirm", icon: "⚡", title: "ucSceneConfirmTitle", desc: "ucSceneConfirmDesc", field: "on_confirm_mode" },
  { key: "notify", icon: "🔔", title: "ucSceneNotifyTitle", desc: "ucSceneNotifyDesc", field: "on_notify_mode" },
];

const MODE_TEXT: Record<SceneMode, keyof TextTable> = {
  smart: "ucSceneModeSmart",
  phrase: "ucSceneModePhrase",
  chime: "ucSceneModeChime",
  off: "ucSceneModeOff",
};

const ALERT_SOUNDS: [string, keyof TextTable][] = [
  ["double_beep", "ucConfirmAlertDoubleBeep"],
  ["radar_ping", "ucConfirmAlertRadarPing"],
  ["amber_bell", "ucConfirmAlertAmberBell"],
  ["cyber_ack", "ucConfirmAlertCyberAck"],
];

export function EventsCard(ctx: StudioContext) {
  const { t, audio } = ctx;
  const mechanical = isMechanical(audio);
  const service = ctx.aiService ?? ctx.settings.ai_service ?? "kalvory";
  const smartOk = smartAvailable(service, ctx.localModel ?? null, ctx.cloudModelReady ?? ctx.isLoggedIn);
  const [testing, setTesting] = useState<SceneKey | null>(null);

  const preview = async (scene: SceneKey) => {
    setTesting(scene);
    try {
      const config = { ...ctx.working, audio: { ...audio, tts_provider_id: effectiveProvider(audio, ctx.catalog) } };
      const answer = await previewAudioScene(scene, config);
      const { line, voiceUsed } = scenePreviewText(answer ?? {});
      if (voiceUsed) ctx.setDetail(line);
      ctx.onToast(`${t.ucToastScenePreviewOk}: ${line || answer?.detail || ""}`);
    } catch (error) {
      ctx.onToast(errorText(error));
    } finally {
      setTesting(null);
    }
  };

  return (
    <section className="card stack" aria-labelledby="studio-events">
      <div className="stack tight">
        <h3 id="studio-events">{t.ucEventSfxCardTitle}</h3>
        <p className="muted small">{t.ucEventSfxCardSub}</p>
      </div>
      {mechanical && <p className="note">{t.ucMechLocksVoiceNote}</p>}
      {!mechanical && !smartOk && <SmartHint {...ctx} service={service} />}
      <div className="studio-scenes">
        {SCENES.map((scene) => {
          const mode = audio[scene.field] ?? "";
          const setMode = (m: string) => ctx.editAudio({ [scene.field]: m } as Partial<Audio>);
          return (
            <div key={scene.key} className="studio-scene stack" data-testid={`scene-${scene.key}`}>
              <div className="row-between">
                <div className="stack tight studio-title">
                  <strong>{`${scene.icon} ${t[scene.title] as string}`}</strong>
                  <span className="small muted">{t[scene.desc] as string}</span>
                </div>
                <button type="button" className="btn ghost" disabled={testing !== null} onClick={() => void preview(scene.key)} data-testid={`scene-${scene.key}-test`}>
                  {testing === scene.key ? t.ucSceneTestingBtn : t.ucSceneTestBtn}
                </button>
              </div>
              <div className="studio-modes" role="group" aria-label={t[scene.title] as string}>
                {sceneButtons(mode, mechanical, smartOk).map((b) => (
                  <button
                    key={b.mode}
                    type="button"
                    className={`btn pill ${b.active ? "highlight" : ""}`}
                    aria-pressed={b.active}
                    disabled={b.disabled}
                    onClick={() => setMode(b.mode)}
                    data-testid={`scene-${scene.key}-${b.mode}`}
                  >
                    {t[MODE_TEXT[b.mode]] as string}
                  </button>
                ))}
              </div>
              {!mechanical && mode === "smart" && service !== "local" && <p className="small muted">{t.ucSceneCloudProcessing}</p>}
              {!mechanical && (
                <details className="studio-more" open={mode === "content" || undefined}>
                  <summary className="small">{t.ucSceneModeMore}</summary>
                  <button
                    type="button"
                    className={`btn pill ${mode === "content" ? "highlight" : ""}`}
                    aria-pressed={mode === "content"}
                    onClick={() => setMode("content")}
                  >
                    {t.ucSceneModeContent}
                  </button>
                </details>
              )}
              <SceneExtras {...ctx} scene={scene.key} mode={mode} mechanical={mechanical} />
            </div>
          );
        })}
      </div>
      {!mechanical && (
        <label className="switch-row">
          <span className="switch-text">
            <strong>{t.ucChimeBeforeVoiceLabel}</strong>
            <span className="small muted">{t.ucChimeBeforeVoiceHelp}</span>
          </span>
          <input type="checkbox" role="switch" checked={audio.chime_before_voice} onChange={(e) => ctx.editAudio({ chime_before_voice: e.target.checked })} />
        </label>
      )}
    </section>
  );
}

function SmartHint(ctx: StudioContext & { service: string }) {
  const { t } = ctx;
  if (ctx.service === "local")
    return (
      <div className="studio-hint row-between" data-testid="studio-smart-hint">
        <span>{localModelStatusLine(ctx.localModel ?? null, t)}</span>
        {ctx.onConfigureLocalModel && (
          <button type="button" className="btn ghost" onClick={ctx.onConfigureLocalModel}>
            {t.localModelConfigure}
          </button>
        )}
      </div>
    );
  if (ctx.service === "openai")
    return (
      <div className="studio-hint" data-testid="studio-smart-hint">
        {t.aiKeyNeeded}
      </div>
    );
  return (
    <div className="studio-hint row-between" data-testid="studio-smart-hint">
      <span>{t.cloudSummarySignIn}</span>
      <button type="button" className="btn ghost" onClick={ctx.onOpenCloud}>
        {t.cloudSignInAction}
      </button>
    </div>
  );
}

function SceneExtras(ctx: StudioContext & { scene: SceneKey; mode: string; mechanical: boolean }) {
  const { t, audio, scene, mode, mechanical, lang } = ctx;
  const voiceRow = clockLanguageRow(ctx.voiceLang);
  const cloudVoice = engineOf(audio) === "cloud" || engineOf(audio) === "cloned";
  const phrase = !mechanical && mode === "phrase";
  return (
    <>
      {scene === "done" && mode !== "off" && audio.signature_sound === "none" && (
        <span className="badge">{presetLabel("none", lang).label}</span>
      )}
      {scene === "done" && !mechanical && (mode === "content" || mode === "smart") && (
        <label className="switch-row">
          <span className="switch-text">
            <strong>{t.ucStreamTtsLabel}</strong>
            <span className="small muted">{t.ucStreamTtsHelp}</span>
            {cloudVoice && <span className="small muted">{t.ucStreamTtsCloudCredits}</span>}
          </span>
          <input type="checkbox" role="switch" checked={audio.stream_tts} onChange={(e) => ctx.editAudio({ stream_tts: e.target.checked })} />
        </label>
      )}
      {scene === "confirm" && mode !== "off" && (mechanical || mode === "chime" || audio.chime_before_voice) && (
        <label className="field">
          <span className="label">{t.ucConfirmAlertSoundLabel}</span>
          <select className="text-input" value={audio.confirm_alert_sound || "double_beep"} onChange={(e) => ctx.editAudio({ confirm_alert_sound: e.target.value })}>
            {ALERT_SOUNDS.map(([id, key]) => (
              <option key={id} value={id}>
                {t[key] as string}
              </option>
            ))}
          </select>
        </label>
      )}
      {phrase && scene === "done" && (
        <div className="stack tight">
          <label className="field">
            <span className="label">{t.ucPoeticTextLabel}</span>
            <input
              className="text-input"
              value={audio.poetic_custom_text ?? ""}
              maxLength={POETIC_MAX}
              onChange={(e) => ctx.editAudio({ poetic_custom_text: e.target.value })}
              data-testid="studio-poetic-text"
            />
          </label>
          {!(audio.poetic_custom_text ?? "").trim() && <span className="small muted long-text">{voiceRow.defaultPoeticLine}</span>}
          <div className="field-row">
            <select
              className="text-input phrase-presets"
              value=""
              aria-label={t.ucCompletionPhrasePresets}
              onChange={(e) => e.target.value && ctx.editAudio({ poetic_custom_text: e.target.value })}
            >
              <option value="">{t.ucCompletionPhrasePresets}</option>
              {COMPLETION_PHRASES.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="btn ghost"
              onClick={() => {
                ctx.editAudio({ poetic_custom_text: "" });
                ctx.onToast(t.ucToastPoeticTemplateSelected);
              }}
            >
              {t.ucUseDefaultTemplateBtn}
            </button>
          </div>
        </div>
      )}
      {phrase && scene === "confirm" && (
        <PhraseField
          label={t.ucConfirmPhraseLabel}
          value={audio.confirm_custom_text}
          placeholder={confirmationPhrase(ctx.voiceLang)}
          onChange={(text) => ctx.editAudio({ confirm_custom_text: text })}
        />
      )}
      {phrase && scene === "notify" && (
        <PhraseField
          label={t.ucNotifyPhraseLabel}
          value={audio.notify_custom_text}
          placeholder={notificationPhrase(ctx.voiceLang)}
          onChange={(text) => ctx.editAudio({ notify_custom_text: text })}
        />
      )}
    </>
  );
}

// The custom spoken phrase of one event; empty means the language's built-in phrase (the placeholder).
function PhraseField(props: {
  label: string;
  value: string | undefined;
  placeholder: string;
  onChange: (text: string) => void;
}) {
  return (
    <label className="field">
      <span className="label">{props.label}</span>
      <input
        className="text-input"
        value={props.value ?? ""}
        maxLength={PHRASE_MAX}
        placeholder={props.placeholder}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </label>
  );
}

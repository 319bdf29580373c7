// The sound studio: the audio part of the clock's configuration, edited on the configuration
// editor's working copy. Volume and mute also reach the clock at once (the last value of a drag);
// everything else waits for Save.
import { useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../../../backend";
import { CLOCK_LANGUAGES, clockLanguageRow } from "../../../catalogues/clockLanguages";
import { usePreviewPlayer } from "../../../panels/studio/studioHooks";
import { errorText, type ViewProps } from "../../../shell/viewProps";
import { ChimeSection } from "./ChimeSection";
import { EventsCard } from "./EventsCard";
import {
  VOLUME_SEND_DELAY_MS,
  clampVolume,
  groupDigits,
  lastValueSender,
  playbackVolume,
  voiceLanguage,
  volumePatch,
  type Audio,
} from "./soundStudioLogic";
import type { SoundStudioProps, StudioContext, SystemVoiceEntry } from "./studioContext";
import { VoiceSourceCard } from "./VoiceSourceCard";
import "./soundStudio.css";

export function SoundStudio(props: SoundStudioProps) {
  const { t, lang, working } = props;
  const audio = working.audio;
  const [detail, setDetail] = useState("");
  const [auditioning, setAuditioning] = useState<string | null>(null);
  const player = usePreviewPlayer((text) => props.onToast(text));
  // Asked once; a failure or an answer that is no list counts as none installed.
  const [systemVoices, setSystemVoices] = useState<SystemVoiceEntry[]>([]);
  useEffect(() => {
    invoke<unknown>("list_macos_system_voices")
      .then((list) => setSystemVoices(Array.isArray(list) ? (list as SystemVoiceEntry[]).filter((v) => typeof v?.name === "string") : []))
      .catch(() => undefined);
  }, []);

  // The clock follows the slider and the switch; a failure here is not the user's concern, the
  // saved document still carries the values.
  const sender = useMemo(
    () =>
      lastValueSender<{ volume: number; muted: boolean }>(VOLUME_SEND_DELAY_MS, (v) => {
        void invoke("set_audio_config", { volume: v.volume, muted: v.muted, ttsEnabled: true }).catch(() => undefined);
      }),
    [],
  );
  useEffect(() => () => sender.cancel(), [sender]);
  const latestAudio = useRef(audio);
  latestAudio.current = audio;

  const changeSpeaker = (patch: Partial<Audio>) => {
    const next = { ...latestAudio.current, ...patch };
    props.editAudio(patch);
    sender.schedule({ volume: clampVolume(next.volume_pct), muted: next.muted });
  };

  const ctx: StudioContext = {
    ...props,
    audio,
    volume: playbackVolume(audio),
    voiceLang: voiceLanguage(working),
    setDetail,
    player,
    auditioning,
    setAuditioning,
    systemVoices,
  };
  const uiLangRow = clockLanguageRow(lang);
  const voiceLangValue = !audio.voice_lang || audio.voice_lang === "follow_ui" ? "follow_ui" : clockLanguageRow(audio.voice_lang).code;

  return (
    <div className="stack sound-studio" data-testid="sound-studio">
      <section className="card stack studio-header">
        <div className="badge-row start">
          <span className="badge">{t.step2Badge}</span>
          {props.syncBadge}
          {props.isLoggedIn ? (
            <span className="badge signal long-text" data-testid="studio-credits">
              {`☁️ ${props.cloudUserLabel || t.ucCloudStudioPill} · ⚡ ${groupDigits(props.cloudCreditsBalance)} ${t.ucCloudCreditsBadge}`}
            </span>
          ) : (
            <button type="button" className="btn pill amber-btn" onClick={props.onOpenCloud} data-testid="studio-sign-in">
              {`☁️ ${t.ucCloudSignInGoBtn}`}
            </button>
          )}
          {props.dirty ? (
            <span className="badge amber" data-testid="studio-status">{t.ucAudioUnsaved}</span>
          ) : props.pendingRetry ? (
            <span className="badge amber" data-testid="studio-status">{t.ucAudioSaveRetry}</span>
          ) : null}
        </div>
        <h3>{`🔊 ${t.step2Title}`}</h3>
        <p className="muted">{t.step2Sub}</p>
        {detail && (
          <p className="studio-detail mono small" data-testid="studio-detail">
            {detail}
          </p>
        )}
        <div className="studio-speaker">
          <label className="studio-mute">
            <input
              type="checkbox"
              role="switch"
              checked={audio.muted}
              onChange={(e) => changeSpeaker({ muted: e.target.checked })}
              data-testid="studio-mute"
            />
            <span className="label">{t.ucMuteToggleLabel}</span>
          </label>
          <label className="field-row studio-volume">
            <span className="label">{t.ucVolumeLabel}</span>
            <input
              type="range"
              min={0}
              max={100}
              value={clampVolume(audio.volume_pct)}
              onChange={(e) => changeSpeaker(volumePatch(latestAudio.current, Number(e.target.value)))}
              data-testid="studio-volume"
            />
            <span className="mono studio-value" data-testid="studio-volume-value">{`${clampVolume(audio.volume_pct)}%`}</span>
          </label>
          <label className="field-row studio-lang">
            <span className="label">{t.ucVoiceLangLabel}</span>
            <select
              className="text-input grow"
              value={voiceLangValue}
              onChange={(e) => props.editAudio({ voice_lang: e.target.value })}
              data-testid="studio-voice-lang"
            >
              <option value="follow_ui">{`${t.ucVoiceFollowUi} (${uiLangRow.nativeLabel})`}</option>
              {CLOCK_LANGUAGES.map((l) => (
                <option key={l.code} value={l.code}>{`${l.nativeLabel} (${l.code})`}</option>
              ))}
            </select>
          </label>
        </div>
      </section>
      <VoiceSourceCard {...ctx} />
      <EventsCard {...ctx} />
      <ChimeSection {...ctx} />
    </div>
  );
}

export function studioFailure(ctx: Pick<ViewProps, "onToast">, error: unknown) {
  ctx.onToast(errorText(error));
}

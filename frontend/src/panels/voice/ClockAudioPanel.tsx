// The clock speaker: volume and mute, five chimes, the scene previews and a quick-speak field.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../backend";
import type { DeviceConfigV1, GlintState } from "../../state/records";
import type { TextTable } from "../../texts";
import { errorText, failureText, withVia } from "../../shell/viewProps";
import { chimeFailureToast } from "./chimeToast";
import { desktopChimePreview } from "./desktopChime";
import { PREVIEW_SCENES, scenePreviewSummary, type PreviewScene, type ScenePreviewReply } from "./scenePreview";

export const CHIME_BUTTONS = [
  { id: "done", label: "chimeDone", desc: "chimeDoneDesc" },
  { id: "confirm", label: "chimeConfirm", desc: "chimeConfirmDesc" },
  { id: "critical", label: "chimeCritical", desc: "chimeCriticalDesc" },
  { id: "chaching", label: "chimeChaching", desc: "chimeChachingDesc" },
  { id: "click", label: "chimeClick", desc: "chimeClickDesc" },
] as const;

export interface ClockAudioPanelProps {
  snapshot: GlintState | null;
  deviceConfig: DeviceConfigV1 | null;
  strings: TextTable;
  onDeviceConfigChange(config: DeviceConfigV1): void;
  onToast(text: string): void;
}

interface ViaAnswer {
  via?: string;
}

function startingVolume(snapshot: GlintState | null, config: DeviceConfigV1 | null): [number, boolean] {
  const volume = snapshot?.volume ?? config?.audio?.volume_pct ?? 80;
  const muted = snapshot?.muted ?? config?.audio?.muted ?? false;
  return [Number(volume), Boolean(muted)];
}

export function ClockAudioPanel({ snapshot, deviceConfig, strings: t, onDeviceConfigChange, onToast }: ClockAudioPanelProps) {
  const [initialVolume, initialMuted] = startingVolume(snapshot, deviceConfig);
  const [volume, setVolume] = useState(initialVolume);
  const [muted, setMuted] = useState(initialMuted);
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [previewing, setPreviewing] = useState<PreviewScene | null>(null);
  const [previewLine, setPreviewLine] = useState("");

  // The value the user is moving the slider to, until the key or pointer lets go. A state update
  // from the clock in that window neither moves the slider under the user nor changes what is sent.
  const adjusting = useRef<number | null>(null);

  useEffect(() => {
    if (adjusting.current !== null) return;
    setVolume(initialVolume);
    setMuted(initialMuted);
  }, [snapshot?.volume, snapshot?.muted, deviceConfig?.audio?.volume_pct, deviceConfig?.audio?.muted]); // eslint-disable-line react-hooks/exhaustive-deps

  const apply = async (nextVolume: number, nextMuted: boolean) => {
    setVolume(nextVolume);
    setMuted(nextMuted);
    if (deviceConfig) onDeviceConfigChange({ ...deviceConfig, audio: { ...deviceConfig.audio, volume_pct: nextVolume, muted: nextMuted } });
    try {
      const answer = await invoke<ViaAnswer>("set_clock_audio", { volume: nextVolume, muted: nextMuted });
      onToast(withVia(`${t.toastVolumeSynced} ${nextVolume}%`, answer?.via));
    } catch (error) {
      onToast(failureText(t.toastVolumeFailed, error));
    }
  };

  const commitSlider = (slider: HTMLInputElement) => {
    const chosen = adjusting.current ?? Number(slider.value);
    adjusting.current = null;
    void apply(chosen, muted);
  };

  const playChime = async (chime: string) => {
    desktopChimePreview(chime, muted ? 0 : volume);
    try {
      const answer = await invoke<ViaAnswer>("play_clock_chime", { chime });
      onToast(withVia(`${t.toastPlayingChime} ${chime}`, answer?.via));
    } catch (error) {
      onToast(chimeFailureToast(t, snapshot, chime, error));
    }
  };

  const speak = async () => {
    const said = text.trim();
    if (!said || sending) return;
    setSending(true);
    try {
      const answer = await invoke<ViaAnswer>("speak_tts_to_clock", { text: said });
      setText("");
      onToast(withVia(t.toastClockSpoke, answer?.via));
    } catch (error) {
      onToast(failureText(t.toastSpeakFailed, error));
    } finally {
      setSending(false);
    }
  };

  // The scene as the configuration on screen would play it, on the clock or this computer.
  const previewScene = async (scene: PreviewScene) => {
    if (previewing) return;
    setPreviewing(scene);
    try {
      const reply = await invoke<ScenePreviewReply>("preview_audio_scene_cmd", { scene, config: deviceConfig });
      const line = scenePreviewSummary(reply);
      setPreviewLine(line);
      onToast(`${t.ucToastScenePreviewOk}: ${line}`);
    } catch (error) {
      const line = errorText(error);
      setPreviewLine(line);
      onToast(line);
    } finally {
      setPreviewing(null);
    }
  };

  const quiet = Boolean(snapshot?.dark_quiet_mode);
  return (
    <section className="card stack voice-panel" data-testid="clock-audio-panel">
      <div className="row-between">
        <h3 className="panel-title">{t.quickTalkCardTitle}</h3>
        <span className={`badge ${quiet ? "amber" : "green"}`}>{quiet ? t.quietModeNight : t.dayModeActive}</span>
      </div>
      <div className="row-between wrap">
        <span className="label">{`${t.clockVolume} · ${volume}%`}</span>
        <label className="inline-switch">
          <input
            type="checkbox"
            checked={muted}
            onChange={(e) => void apply(volume, e.target.checked)}
            data-testid="clock-mute"
          />
          <span>{t.muteToggle}</span>
        </label>
      </div>
      <div className="row-between">
        <input
          className="grow"
          type="range"
          min={0}
          max={100}
          value={volume}
          aria-label={t.clockVolume}
          onChange={(e) => {
            adjusting.current = Number(e.target.value);
            setVolume(adjusting.current);
          }}
          onPointerUp={(e) => commitSlider(e.currentTarget)}
          onKeyUp={(e) => commitSlider(e.currentTarget)}
          data-testid="clock-volume"
        />
        <button type="button" className="btn" onClick={() => void apply(volume, muted)} data-testid="clock-audio-apply">
          {t.btnApply}
        </button>
      </div>
      <p className="muted small">{t.nightQuietHint}</p>
      <h4 className="label">{t.chimesTitle}</h4>
      <div className="chime-grid">
        {CHIME_BUTTONS.map((c) => (
          <button
            key={c.id}
            type="button"
            className="btn"
            title={t[c.desc]}
            onClick={() => void playChime(c.id)}
            data-testid={`chime-${c.id}`}
          >
            <span aria-hidden="true">🔔</span> <span className="long-text">{t[c.label]}</span>
          </button>
        ))}
      </div>
      <h4 className="label">{t.ucSyncedSceneMatrix}</h4>
      <div className="chime-grid scene-grid">
        {PREVIEW_SCENES.map((scene) => (
          <button
            key={scene.id}
            type="button"
            className="btn"
            disabled={previewing !== null}
            title={t[scene.title]}
            onClick={() => void previewScene(scene.id)}
            data-testid={`scene-preview-${scene.id}`}
          >
            <span className="long-text">{previewing === scene.id ? t.ucSceneTestingBtn : `${t.ucSceneTestBtn} · ${t[scene.title]}`}</span>
          </button>
        ))}
      </div>
      {previewLine ? (
        <p className="muted small scene-preview-line" role="status" data-testid="scene-preview-result">
          {previewLine}
        </p>
      ) : null}
      <div className="row-between">
        <input
          className="input grow"
          type="text"
          value={text}
          placeholder={t.quickTalkPlaceholder}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void speak();
          }}
          data-testid="quick-talk-text"
        />
        <button
          type="button"
          className="btn primary"
          disabled={sending || !text.trim()}
          onClick={() => void speak()}
          data-testid="quick-talk-send"
        >
          {sending ? t.btnSendingTts : t.quickTalkBtn}
        </button>
      </div>
    </section>
  );
}

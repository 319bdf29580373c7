// The clock's configuration document, edited on a working copy: the hardware scope (language,
// display, knob, simulator, JSON) or the sound studio's audio scope.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../backend";
import { CLOCK_LANGUAGES, clockLanguageRow } from "../../catalogues/clockLanguages";
import { personaDisplayName } from "../../catalogues/personas";
import { AnimatedAvatar } from "../../companion/AnimatedAvatar";
import { stopAudioPlayback } from "../../audio/playback";
import { normalizeStudioBaseUrl } from "../../cloud/studio";
import { useStudioCatalog } from "../../panels/studio/studioHooks";
import { errorText, type ViewProps } from "../../shell/viewProps";
import type { DeviceConfigV1 } from "../../state/records";
import type { TextTable } from "../../texts";
import {
  CLOCK_CONFIG_LIMIT,
  KNOB_MODES,
  LIST_CLOSE_MS,
  OVERLAY_HIDE_MS,
  POMODORO_PRESETS,
  SIM_START,
  TZ_MAX,
  TZ_MIN,
  clampTzOffset,
  desktopTzOffset,
  followShell,
  groupThousands,
  inspectorJson,
  knobModeRow,
  limitRows,
  scopedForSave,
  simDetailLine,
  simMenu,
  simOverlayText,
  simPress,
  simReturn,
  simRows,
  simStateLabel,
  simTurn,
  utcOffsetText,
  visibleRows,
  type EditorScope,
  type SimStep,
} from "./configLogic";
import { SoundStudio } from "../characters/studio/SoundStudio";
import type { StudioOwnerProps } from "../characters/studio/studioContext";
import { audioEdit, studioSaveDocument, type Audio, type StudioConfig } from "../characters/studio/soundStudioLogic";
import "../views.css";
import { FoldHint } from "../../shell/FoldHint";

interface SaveAnswer {
  config?: DeviceConfigV1;
  completion_voice_pending?: boolean;
  completion_voice_error?: string;
}

export function ConfigEditor(props: ViewProps & StudioOwnerProps & { scope: EditorScope }) {
  const { deviceConfig, t, scope } = props;
  const [working, setWorking] = useState<StudioConfig>(deviceConfig);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [pulling, setPulling] = useState(false);
  const [pendingRetry, setPendingRetry] = useState(false);
  const dirtyRef = useRef(false);
  const edits = useRef(0);

  useEffect(() => {
    setWorking((w) => followShell(w, deviceConfig, dirtyRef.current, scope));
  }, [deviceConfig, scope]);

  const studio = scope === "persona-audio-only";
  const { catalog, loading: catalogLoading, reload: reloadCatalog } = useStudioCatalog(
    normalizeStudioBaseUrl(props.cloudBaseUrl),
    props.cloudAuthToken,
    studio && props.isLoggedIn,
    props.onToast,
  );
  useEffect(() => () => stopAudioPlayback(), []);

  const markDirty = (value: boolean) => {
    dirtyRef.current = value;
    setDirty(value);
  };
  const edit = (change: (w: DeviceConfigV1) => DeviceConfigV1) => {
    setWorking(change);
    markDirty(true);
    edits.current += 1;
  };

  const pull = async () => {
    markDirty(false);
    setPulling(true);
    try {
      await props.onRefreshDeviceConfig();
      props.onToast(t.ucToastConfigPulled);
    } catch (err) {
      props.onToast(errorText(err));
    } finally {
      setPulling(false);
    }
  };

  const save = async () => {
    const startedAt = edits.current;
    const scoped = studio ? studioSaveDocument(working, deviceConfig, catalog) : scopedForSave(working, deviceConfig, scope);
    setSaving(true);
    try {
      let saved: DeviceConfigV1;
      let pending = false;
      let voiceError = "";
      if (scope === "persona-audio-only") {
        const answer = await invoke<SaveAnswer>("device_config_save_with_audio", { config: scoped, retryVoiceSync: pendingRetry });
        saved = answer?.config ?? scoped;
        pending = answer?.completion_voice_pending === true;
        voiceError = answer?.completion_voice_error ?? "";
        if (edits.current === startedAt) {
          setWorking(saved);
          markDirty(false);
        }
      } else {
        saved = (await invoke<DeviceConfigV1>("device_config_set", { config: scoped })) ?? scoped;
        setWorking(saved);
        markDirty(false);
      }
      props.onDeviceConfigChange(saved);
      setPendingRetry(pending);
      if (pending) props.onToast(voiceError ? `${t.ucAudioSaveRetry} · ${voiceError}` : t.ucAudioSaveRetry);
      else if (saved.synced_from_device === true) props.onToast(`${t.ucToastConfigSaved} (${saved.sync_via || "ok"})`);
      else props.onToast(t.ucAudioSavedLocally);
    } catch (err) {
      props.onToast(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const synced = working.synced_from_device === true;
  const syncBadge = (
    <span className={`badge ${synced ? "green" : "amber"}`} data-testid="sync-badge">
      {synced ? `${t.ucSyncedLiveBadge} (${working.sync_via || "ok"})` : t.ucCachedOfflineBadge}
    </span>
  );
  const identity = `${working.device?.sku ?? ""} · ${working.device?.fw_id ?? ""} ${working.device?.fw_version ?? ""}`;
  const pullButton = (
    <button type="button" className="btn" disabled={pulling} onClick={() => void pull()}>
      {`↻ ${t.ucSyncFromClock}${pulling ? "…" : ""}`}
    </button>
  );
  const saveLabel = scope === "persona-audio-only" ? t.ucAudioSave : `✓ ${t.ucPushSaveConfig}${saving ? "…" : ""}`;
  const saveButton = (
    <button type="button" className="btn primary" disabled={saving} onClick={() => void save()} data-testid="config-save">
      {saveLabel}
      {dirty ? " •" : ""}
    </button>
  );

  const hardware = scope === "hardware-only";
  return (
    <div className="stack" data-testid={`config-editor-${scope}`}>
      {scope !== "persona-audio-only" && (
        <div className="card editor-head">
          <div className="titles">
            <div className="badge-row start">
              {syncBadge}
              {working.device?.device_id ? <span className="badge mono">ID {working.device.device_id}</span> : null}
              <span className="muted mono long-text">{identity}</span>
            </div>
            {hardware && <h2>{t.ucHardwareHeroTitle}</h2>}
            {hardware && <p className="muted">{t.ucHardwareHeroDesc}</p>}
          </div>
          <div className="editor-actions">
            {pullButton}
            {saveButton}
          </div>
        </div>
      )}
      {hardware && <LanguageDisplay working={working} t={t} edit={edit} />}
      {hardware && <KnobSection working={working} t={t} edit={edit} snapshot={props.snapshot} />}
      {studio && (
        <SoundStudio
          {...props}
          working={working}
          dirty={dirty}
          pendingRetry={pendingRetry}
          syncBadge={syncBadge}
          editAudio={(patch: Partial<Audio>, extra?: Partial<StudioConfig>) => edit((w) => audioEdit(w, patch, extra))}
          catalog={catalog}
          catalogLoading={catalogLoading}
          reloadCatalog={reloadCatalog}
        />
      )}
      {hardware && <JsonInspector working={working} t={t} />}
      <div className="bottom-bar">
        <div className="badge-row start">
          {syncBadge}
          <span className="muted mono long-text">{identity}</span>
          {studio && dirty && <span className="badge amber">{t.ucAudioUnsaved}</span>}
          {studio && !dirty && pendingRetry && <span className="badge amber" data-testid="save-retry">{t.ucAudioSaveRetry}</span>}
        </div>
        <div className="editor-actions">
          {pullButton}
          {saveButton}
        </div>
      </div>
    </div>
  );
}

type Edit = (change: (w: DeviceConfigV1) => DeviceConfigV1) => void;

function LanguageDisplay({ working, t, edit }: { working: DeviceConfigV1; t: TextTable; edit: Edit }) {
  const sys = working.system;
  const current = clockLanguageRow(sys.ui_lang);
  const setSystem = (patch: Partial<DeviceConfigV1["system"]>) => edit((w) => ({ ...w, system: { ...w.system, ...patch } }));
  const [tzText, setTzText] = useState(String(sys.tz_offset_min));
  useEffect(() => setTzText(String(sys.tz_offset_min)), [sys.tz_offset_min]);

  return (
    <section className="card stack" aria-labelledby="cfg-lang">
      <div className="row-between">
        <h3 id="cfg-lang">{t.ucSectionLanguageDisplay}</h3>
        <span className="badge">{`${current.nativeLabel} · ${current.shortTag}`}</span>
      </div>
      <span className="label">{t.ucUiLangLabel}</span>
      <div className="lang-grid" role="group" aria-label={t.ucUiLangLabel}>
        {CLOCK_LANGUAGES.map((l) => (
          <button
            key={l.code}
            type="button"
            className={`choice ${l.code === current.code ? "active" : ""}`}
            aria-pressed={l.code === current.code}
            onClick={() => setSystem({ ui_lang: l.code })}
          >
            <strong>{l.nativeLabel}</strong>
            <span className="small muted">{`${l.shortTag} · ${l.voiceName}`}</span>
          </button>
        ))}
      </div>
      <p className="note">{current.firmwareFontTier === "core5" ? `✓ ${t.ucCore5Note}` : `ℹ ${t.ucExtended3Note}`}</p>
      <label className="field-row">
        <span className="label">{t.ucBrightnessLabel}</span>
        <input
          type="range"
          min={5}
          max={100}
          value={sys.brightness_pct}
          onChange={(e) => setSystem({ brightness_pct: Number(e.target.value) })}
          data-testid="brightness"
        />
        <span className="mono">{sys.brightness_pct}%</span>
      </label>
      <div className="field-row">
        <span className="label">{`${t.ucTimeFormatLabel} · ${utcOffsetText(sys.tz_offset_min)}`}</span>
        <div className="tabs">
        <button type="button" className={`btn pill ${sys.time_24h ? "highlight" : ""}`} aria-pressed={sys.time_24h} onClick={() => setSystem({ time_24h: true })}>
          {t.ucTime24h}
        </button>
        <button type="button" className={`btn pill ${!sys.time_24h ? "highlight" : ""}`} aria-pressed={!sys.time_24h} onClick={() => setSystem({ time_24h: false })}>
          {t.ucTime12h}
        </button>
        </div>
      </div>
      <div className="field-row">
        <label className="field-row">
          <span className="label">{t.ucTzOffsetLabel}</span>
          <input
            type="number"
            min={TZ_MIN}
            max={TZ_MAX}
            step={15}
            value={tzText}
            data-testid="tz-offset"
            onChange={(e) => setTzText(e.target.value)}
            onBlur={() => {
              const value = clampTzOffset(tzText);
              setTzText(String(value));
              if (value !== sys.tz_offset_min) setSystem({ tz_offset_min: value });
            }}
          />
        </label>
        <button type="button" className="btn ghost" onClick={() => setSystem({ tz_offset_min: desktopTzOffset() })}>
          Auto TZ
        </button>
      </div>
    </section>
  );
}

function KnobSection({ working, t, edit, snapshot }: { working: DeviceConfigV1; t: TextTable; edit: Edit; snapshot: ViewProps["snapshot"] }) {
  const controls = working.controls;
  const setControls = (patch: Partial<DeviceConfigV1["controls"]>) => edit((w) => ({ ...w, controls: { ...w.controls, ...patch } }));
  const mode = knobModeRow(controls.knob_mode);
  return (
    <section className="card stack" aria-labelledby="cfg-knob">
      <div className="row-between">
        <h3 id="cfg-knob">{t.ucSectionKnob}</h3>
        <span className="badge mono">{controls.knob_mode || "auto"}</span>
      </div>
      <div className="knob-grid" role="group" aria-label={t.ucSectionKnob}>
        {KNOB_MODES.map((m) => (
          <button
            key={m.id}
            type="button"
            className={`choice ${m.id === mode.id && controls.knob_mode === m.id ? "active" : ""}`}
            aria-pressed={controls.knob_mode === m.id}
            onClick={() => setControls({ knob_mode: m.id })}
          >
            <strong>{t[m.title]}</strong>
            <span className="small muted long-text">{t[m.desc]}</span>
            <span className="small mono muted">{m.id}</span>
          </button>
        ))}
      </div>
      <details className="fold">
        <summary>{t.ucAdvKnobOptionsSummary}</summary>
        <div className="stack">
          <label className="switch-row">
            <span className="switch-text">
              <strong>{t.ucKnobInvertLabel}</strong>
              <span className="small muted">{t.ucKnobInvertDesc}</span>
            </span>
            <input type="checkbox" checked={controls.knob_invert} onChange={(e) => setControls({ knob_invert: e.target.checked })} />
          </label>
          <label className="switch-row">
            <span className="switch-text">
              <strong>{t.ucAutoExpandLabel}</strong>
              <span className="small muted">{t.ucAutoExpandDesc}</span>
            </span>
            <input
              type="checkbox"
              checked={controls.auto_expand_on_turn}
              onChange={(e) => setControls({ auto_expand_on_turn: e.target.checked })}
            />
          </label>
        </div>
      </details>
      <Simulator working={working} t={t} edit={edit} snapshot={snapshot} />
    </section>
  );
}

function Simulator({ working, t, edit, snapshot }: { working: DeviceConfigV1; t: TextTable; edit: Edit; snapshot: ViewProps["snapshot"] }) {
  const rows = simRows(snapshot);
  const n = rows.length;
  const [sim, setSim] = useState(SIM_START);
  const [listStamp, setListStamp] = useState(0);
  const [overlayStamp, setOverlayStamp] = useState(0);
  const controls = working.controls;
  const audio = working.audio;
  const state = limitRows(sim, n);

  useEffect(() => {
    if (!listStamp) return;
    const timer = window.setTimeout(() => setSim((s) => ({ ...s, listOpen: false })), LIST_CLOSE_MS);
    return () => window.clearTimeout(timer);
  }, [listStamp]);
  useEffect(() => {
    if (!overlayStamp) return;
    const timer = window.setTimeout(() => setSim((s) => ({ ...s, overlay: false })), OVERLAY_HIDE_MS);
    return () => window.clearTimeout(timer);
  }, [overlayStamp]);

  const apply = (step: SimStep) => {
    setSim(step.state);
    if (step.audio) {
      const next = step.audio;
      edit((w) => ({ ...w, audio: { ...w.audio, volume_pct: next.volume_pct, muted: next.muted } }));
    }
    if (step.listMoved) setListStamp((x) => x + 1);
    if (step.overlayShown) setOverlayStamp((x) => x + 1);
  };

  const visible = visibleRows(rows, state.selected);
  const name = personaDisplayName(working.persona?.avatar_id, working.system.ui_lang, working.persona?.custom_name, working.persona?.custom_names);
  const showOverlay = state.overlay || controls.knob_mode === "volume";
  return (
    <div className="sim">
      <div className="sim-screen" data-dark-lock="true" data-testid="knob-sim" aria-live="polite">
        <div className="sim-top">
          <span>{`2.8" 320×240 IPS · ${simStateLabel(state, controls.knob_mode, n)}`}</span>
          <span>{`☀ ${working.system.brightness_pct}% · ${working.system.time_24h ? "24H" : "12H"}`}</span>
        </div>
        {state.listOpen ? (
          <div className="stack" style={{ gap: 2 }}>
            {visible.rows.map((row, i) => (
              <div key={row.slot} className={`sim-row ${visible.start + i === state.selected ? "selected" : ""}`}>
                <span>{`#${row.slot}`}</span>
                <span>{`${row.agent} / ${row.repo}`}</span>
                <span className={`sim-badge-${row.badge}`}>{row.badge}</span>
              </div>
            ))}
          </div>
        ) : (
          <>
            <div className="sim-face">
              <AnimatedAvatar avatarId={working.persona?.avatar_id || "deva"} mood="coding" size={56} />
              <div className="stack" style={{ gap: 2, minWidth: 0 }}>
                <strong className="long-text">{name}</strong>
                <span>{`[#${state.current + 1}/${n}] · ${POMODORO_PRESETS[state.preset]}m`}</span>
              </div>
            </div>
            <div className="long-text">{simDetailLine(state, rows)}</div>
          </>
        )}
        {showOverlay && (
          <div className="sim-osd">
            <div>{simOverlayText(audio)}</div>
            <div className="bar" style={{ width: `${audio.muted ? 0 : audio.volume_pct}%` }} />
          </div>
        )}
      </div>
      <div className="sim-buttons">
        <button type="button" className="btn" onClick={() => apply(simTurn(state, false, controls, audio, n))}>
          {t.ucSimTurnCcw}
        </button>
        <button type="button" className="btn" onClick={() => apply(simTurn(state, true, controls, audio, n))}>
          {t.ucSimTurnCw}
        </button>
        <button type="button" className="btn" onClick={() => apply(simPress(state, controls, audio, n))}>
          {t.ucSimPressIo14}
        </button>
        <button type="button" className="btn ghost" onClick={() => setSim(simReturn(state))}>
          {t.ucSimPressSw3}
        </button>
        <button type="button" className="btn ghost" onClick={() => setSim(simMenu(state))}>
          {t.ucSimPressSw4}
        </button>
      </div>
    </div>
  );
}

function JsonInspector({ working, t }: { working: DeviceConfigV1; t: TextTable }) {
  const { text, bytes } = inspectorJson(working);
  return (
    <details className="card fold">
      <summary>
        <strong>{t.ucJsonInspectorTitle}</strong>
        <span className={`badge mono ${bytes > CLOCK_CONFIG_LIMIT ? "amber" : ""}`} data-testid="json-size">
          {`${groupThousands(bytes)} / 16,384 Bytes`}
        </span>
        <FoldHint t={t} />
      </summary>
      <pre className="json-view">{text}</pre>
    </details>
  );
}

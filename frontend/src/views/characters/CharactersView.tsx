// The companion workbench: ① pick and shape the companion, ② its sound (the sound studio),
// ③ talking through the clock. Steps ② and ③ and the developer area host other panels.
import { useEffect, useRef, useState, type DragEvent } from "react";
import { invoke } from "../../backend";
import { CLOCK_LANGUAGES, clockLanguage } from "../../catalogues/clockLanguages";
import { DEVICE_MODELS } from "../../catalogues/deviceModels";
import { PERSONAS, persona } from "../../catalogues/personas";
import { SKILL_IDS } from "../../catalogues/skills";
import { aiServiceLabel } from "../../catalogues/voices";
import { AnimatedAvatar } from "../../companion/AnimatedAvatar";
import type { Mood } from "../../companion/mood";
import { encodeAvatar, type AvatarResult } from "../../encoders/avatar";
import { cutChars } from "../../encoders/text";
import { PanelSlot } from "../../shell/PanelSlot";
import { errorText, failureText, withVia, type ViewProps } from "../../shell/viewProps";
import type { CharacterStore, CommandResult, DeviceConfigV1 } from "../../state/records";
import {
  ADDRESS_MAX,
  GRID_ORDER,
  NAME_MAX,
  ROLE_LINE,
  activeCharacter,
  activeLocalRole,
  baseCharacter,
  choosePlan,
  compatibleModels,
  customNameFor,
  defaultName,
  effectiveName,
  isImageFile,
  personaArgs,
  profileOf,
  rleSizeText,
  setLanguageName,
  skillsOf,
  toggleSkill,
  upsertProfile,
  voiceSummary,
  type Profile,
} from "./charactersLogic";
import { localModelStatus, openAiKeyStored } from "./studio/studioCalls";
import type { LocalModelStatus } from "./studio/soundStudioLogic";
import "../views.css";

const MOODS: { id: Mood; key: "moodTabIdle" | "moodTabCoding" | "moodTabListening" | "moodTabHappy" | "moodTabAlert" }[] = [
  { id: "idle", key: "moodTabIdle" },
  { id: "coding", key: "moodTabCoding" },
  { id: "listening", key: "moodTabListening" },
  { id: "happy", key: "moodTabHappy" },
  { id: "alert", key: "moodTabAlert" },
];
const ROLES = [
  { key: "role_claude", title: "Claude Code", desc: "claudeDesc" },
  { key: "role_codex", title: "OpenAI Codex CLI", desc: "codexDesc" },
  { key: "role_antigravity", title: "Antigravity", desc: "antigravityDesc" },
] as const;
const REFRESH_AFTER_CHOICE_MS = 180;
const REFRESH_AFTER_UPLOAD_MS = 200;

type AudioWithPartner = DeviceConfigV1["audio"] & { partner_important_only?: boolean };

export function CharactersView(props: ViewProps) {
  const { t, lang, deviceConfig, snapshot, settings } = props;
  const [store, setStore] = useState<CharacterStore>(props.characters);
  useEffect(() => setStore(props.characters), [props.characters]);
  const [mood, setMood] = useState<Mood>("idle");
  const [busy, setBusy] = useState<string | null>(null);
  const [importantOnly, setImportantOnly] = useState(Boolean((deviceConfig.audio as AudioWithPartner).partner_important_only));
  useEffect(() => setImportantOnly(Boolean((deviceConfig.audio as AudioWithPartner).partner_important_only)), [deviceConfig.audio]);
  const step1 = useRef<HTMLElement>(null);
  const step2 = useRef<HTMLElement>(null);
  const step3 = useRef<HTMLElement>(null);
  const timers = useRef<number[]>([]);
  useEffect(() => () => timers.current.forEach((id) => window.clearTimeout(id)), []);

  // What the studio needs to know about the AI service: the local model's state, or whether an
  // OpenAI key is stored. A late answer for an earlier setting is dropped.
  const [localModel, setLocalModel] = useState<LocalModelStatus | null>(null);
  const [keyStored, setKeyStored] = useState(false);
  useEffect(() => {
    let current = true;
    setLocalModel(null);
    if (settings.ai_service === "local") void localModelStatus(settings).then((s) => current && setLocalModel(s));
    if (settings.ai_service === "openai") void openAiKeyStored().then((k) => current && setKeyStored(k));
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settings.ai_service, settings.ollama_base_url, settings.ollama_model]);
  const openLocalModelSettings = () => {
    const el = document.getElementById("local-model-settings");
    if (el instanceof HTMLDetailsElement) el.open = true;
    el?.scrollIntoView({ behavior: "smooth", block: "start" });
  };

  const uiLang = deviceConfig.system?.ui_lang ?? "";
  const active = activeCharacter(store, deviceConfig, snapshot);
  const base = baseCharacter(active);
  const role = activeLocalRole(store);
  const profile = profileOf(store, active, lang, t);
  const nameLang = clockLanguage(lang);
  const effective = effectiveName(active, nameLang, deviceConfig);
  const summary = voiceSummary(deviceConfig.audio, t);
  const customProfile = profileOf(store, "custom", lang, t);
  const customPng = typeof customProfile.custom_png_b64 === "string" ? customProfile.custom_png_b64 : null;

  const later = (ms: number, fn: () => void) => timers.current.push(window.setTimeout(fn, ms));
  const refreshSoon = (ms: number) =>
    later(ms, () => {
      void props.onRefreshState().catch(() => {});
      void props.onRefreshDeviceConfig().catch(() => {});
    });
  const saveStore = async (next: CharacterStore) => {
    try {
      await invoke("save_character_store", { store: next });
    } catch {
      // Best effort: the persona push below still tells the user where things stand.
    }
  };
  const setConfig = async (config: DeviceConfigV1): Promise<DeviceConfigV1> => {
    try {
      return (await invoke<DeviceConfigV1>("device_config_set", { config })) ?? config;
    } catch {
      return config;
    }
  };
  const scrollTo = (el: HTMLElement | null) => el?.scrollIntoView({ behavior: "smooth", block: "start" });

  const choose = async (id: string) => {
    if (busy) return;
    setBusy(id);
    try {
      if (id === "deva" && String(store.active_local_role_id ?? "") !== "") {
        try {
          const next = await invoke<CharacterStore>("activate_local_role", { roleId: null });
          setStore(next);
          props.onCharactersChange(next);
        } catch (err) {
          props.onToast(errorText(err));
        }
        return;
      }
      const plan = choosePlan(store, deviceConfig, id, lang, t);
      setStore(plan.store);
      props.onDeviceConfigChange(plan.config);
      await saveStore(plan.store);
      const name = plan.profile.nickname;
      try {
        const r = await invoke<CommandResult>("set_clock_persona", plan.persona);
        props.onDeviceConfigChange(await setConfig(plan.config));
        props.onToast(withVia(`${name} ${t.toastCharActivated}`, r?.via));
        refreshSoon(REFRESH_AFTER_CHOICE_MS);
      } catch {
        props.onDeviceConfigChange(await setConfig(plan.config));
        props.onToast(`${name} ${t.toastCharSwitchedLocal}`);
      }
    } finally {
      setBusy(null);
    }
  };

  const saveCompanion = async () => {
    if (busy) return;
    setBusy("save-companion");
    try {
      const name = profile.nickname.trim() || defaultName(base, uiLang, t);
      const nextStore = { ...store, active_avatar_id: active };
      await saveStore(nextStore);
      let via: unknown = null;
      let pushed = false;
      try {
        const r = await invoke<CommandResult>("set_clock_persona", personaArgs(active, profile, nextStore));
        via = r?.via;
        pushed = true;
      } catch {
        pushed = false;
      }
      const config: DeviceConfigV1 = {
        ...deviceConfig,
        audio: { ...deviceConfig.audio, partner_important_only: importantOnly } as AudioWithPartner,
        persona: { ...deviceConfig.persona, avatar_id: active, custom_name: customNameFor(name, base, uiLang, t) },
      };
      props.onDeviceConfigChange(await setConfig(config));
      props.onToast(pushed ? withVia(`${name} ${t.toastCharActivated}`, via) : `${name} ${t.toastCharSwitchedLocal}`);
      refreshSoon(REFRESH_AFTER_CHOICE_MS);
    } finally {
      setBusy(null);
    }
  };

  const editProfile = (id: string, patch: Record<string, unknown>) => {
    const next = upsertProfile(store, id, patch, profileOf(store, id, lang, t));
    setStore(next);
    return next;
  };
  const editName = (value: string) => {
    const nickname = cutChars(value, NAME_MAX);
    editProfile(active, { nickname });
    props.onDeviceConfigChange({
      ...deviceConfig,
      persona: { ...deviceConfig.persona, custom_name: customNameFor(nickname, base, uiLang, t) },
    });
  };

  const sendImportantOnly = async (value: boolean) => {
    const previous = deviceConfig;
    const next = { ...deviceConfig, audio: { ...deviceConfig.audio, partner_important_only: value } as AudioWithPartner };
    setImportantOnly(value);
    props.onDeviceConfigChange(next);
    try {
      props.onDeviceConfigChange((await invoke<DeviceConfigV1>("device_config_set", { config: next })) ?? next);
    } catch (err) {
      props.onDeviceConfigChange(previous);
      setImportantOnly(!value);
      props.onToast(errorText(err));
    }
  };

  const previewVoice = async (p: Profile) => {
    const audio = deviceConfig.audio;
    try {
      if (audio.sound_mode === "mechanical") {
        const r = await invoke<{ chime_used?: string; mode_applied?: string }>("preview_audio_scene_cmd", { scene: "done", config: deviceConfig });
        props.onToast(`${t.ucToastScenePreviewOk}: ${r?.chime_used ?? r?.mode_applied ?? ""}`);
      } else if (audio.sound_mode === "cloned" || audio.voice_engine === "cloud" || String(audio.tts_voice_id ?? "").startsWith("vc_")) {
        const args: Record<string, unknown> = {
          mode: "cloud",
          locale: audio.voice_lang,
          volumePct: audio.muted ? 0 : audio.volume_pct,
        };
        if (audio.tts_voice_id) args.ttsVoiceId = audio.tts_voice_id;
        if (audio.tts_provider_id) args.ttsProviderId = audio.tts_provider_id;
        const r = await invoke<{ voice?: string; provider?: string; latency_ms?: number }>("audition_voice_sample", args);
        props.onToast([`${t.toastPreviewing} ${p.nickname}`, r?.voice, r?.provider, r?.latency_ms != null ? `${r.latency_ms} ms` : ""].filter(Boolean).join(" · "));
      } else {
        const r = await invoke<string>("preview_character_voice", {
          text: p.greeting || persona(p.id, lang).defaultGreeting,
          ttsVoice: audio.system_voice_name || p.tts_voice || "auto",
          ttsRate: p.tts_rate,
        });
        props.onToast(`${t.toastPreviewing} ${p.nickname} (${typeof r === "string" ? r : JSON.stringify(r)})`);
      }
    } catch (err) {
      props.onToast(failureText(t.toastPreviewFailed, err));
    }
  };

  const connected = Boolean(snapshot.connected);
  const headerBadge = `${role?.name || profile.nickname} · ${aiServiceLabel(settings.ai_service, t)}`;
  return (
    <section className="view stack" data-testid="characters-view">
      <div className="card editor-head">
        <div className="field-row" style={{ flex: "1 1 320px", minWidth: 0 }}>
          <AnimatedAvatar avatarId={active} mood={mood} size={58} customPngB64={customPng} />
          <div className="titles">
            <h2>{`🎭 ${t.charsUnifiedTitle}`}</h2>
            <span className="badge long-text">{headerBadge}</span>
            <p className="muted">{t.charsUnifiedSub}</p>
          </div>
        </div>
        <div className="editor-actions">
          <div className="tabs" role="tablist" aria-label={t.charsUnifiedTitle}>
            {MOODS.map((m) => (
              <button key={m.id} type="button" role="tab" aria-selected={mood === m.id} className={`btn pill ${mood === m.id ? "highlight" : ""}`} onClick={() => setMood(m.id)}>
                {t[m.key]}
              </button>
            ))}
          </div>
          <button type="button" className="btn ghost" onClick={props.onOpenConfigure}>
            {t.ucOpenHardwareBtn}
          </button>
        </div>
      </div>

      <div className="step-cards">
        <button type="button" className="choice" onClick={() => scrollTo(step1.current)}>
          <span className="badge">{t.step1Badge}</span>
          <strong className="long-text">{profile.nickname}</strong>
          <span className="small muted">{t.step1Title}</span>
        </button>
        <button type="button" className="choice" onClick={() => scrollTo(step2.current)}>
          <span className="badge">{t.step2Badge}</span>
          <strong className="long-text" data-testid="step2-summary">{summary}</strong>
          <span className="small muted">{t.step2Title}</span>
        </button>
        <button type="button" className="choice" onClick={() => scrollTo(step3.current)}>
          <span className="badge">{t.step3Badge}</span>
          <span className={`badge ${connected ? "green" : "amber"}`}>{connected ? t.connected : t.offline}</span>
          <span className="small muted">{t.step3Title}</span>
        </button>
      </div>

      <section ref={step1} className="card stack" aria-labelledby="step1-title">
        <div className="row-between">
          <div className="titles stack" style={{ gap: 4 }}>
            <span className="badge">{active === "custom" ? `${t.step1Badge} · ${t.customCartoonOption}` : t.step1Badge}</span>
            <h3 id="step1-title">{t.step1Title}</h3>
            <p className="muted">{t.step1Sub}</p>
          </div>
          <span className="badge signal long-text" data-testid="effective-name">
            {`${t.ucPersonaEffectivePreview}: ${role?.name || effective}`}
          </span>
        </div>
        <div className="char-grid" data-testid="char-grid">
          {GRID_ORDER.map((id) => {
            const p = profileOf(store, id, lang, t);
            const isActive = active === id && !role;
            return (
              <button
                key={id}
                type="button"
                className={`char-card ${isActive ? "active" : ""}`}
                disabled={busy !== null}
                aria-pressed={isActive}
                data-character={id}
                onClick={() => void choose(id)}
              >
                <AnimatedAvatar avatarId={id} mood={isActive ? mood : "idle"} size={64} animate={isActive} />
                <strong className="long-text">{p.nickname || persona(id, lang).defaultNickname}</strong>
                <span className="small muted">{t[ROLE_LINE[id]] as string}</span>
                {busy === id ? <span className="badge amber">{t.btnSummoning}</span> : isActive ? <span className="badge green">{t.badgeCompanionActive}</span> : null}
              </button>
            );
          })}
        </div>
        <PanelSlot name="local-roles" />
        <PanelSlot name="ai-service" />
        {role ? (
          <label className="switch-row">
            <span className="switch-text">{t.partnerImportantOnly}</span>
            <input type="checkbox" checked={importantOnly} onChange={(e) => void sendImportantOnly(e.target.checked)} />
          </label>
        ) : (
          <div className="card stack" data-testid="companion-card">
            <label className="field">
              <span className="label">{t.fieldCompanionName}</span>
              <input
                className="text-input"
                type="text"
                maxLength={NAME_MAX * 2}
                value={profile.nickname}
                placeholder={effective || t.placeholderCompanionName}
                onChange={(e) => editName(e.target.value)}
              />
            </label>
            <label className="field">
              <span className="label">{t.fieldGreeting}</span>
              <input className="text-input" type="text" value={profile.greeting} onChange={(e) => editProfile(active, { greeting: e.target.value })} />
            </label>
            <label className="field">
              <span className="label">{t.partnerAddress}</span>
              <input
                className="text-input"
                type="text"
                value={String(store.partner_address ?? "")}
                placeholder={t.partnerAddressPlaceholder}
                onChange={(e) => setStore({ ...store, partner_address: cutChars(e.target.value, ADDRESS_MAX) })}
              />
            </label>
            {/* The clock's own Talk button has no control here: its help stands on a line of its own. */}
            <p className="small muted" data-testid="talk-help">{`🎙️ ${t.partnerInteractiveHelp}`}</p>
            <label className="switch-row">
              <span className="switch-text">
                <strong>{t.partnerImportantOnly}</strong>
              </span>
              <input type="checkbox" checked={importantOnly} onChange={(e) => setImportantOnly(e.target.checked)} />
            </label>
            <div className="field-row">
              <span className="muted long-text">{`${t.ucSharedVoiceReadonlyLabel}: ${summary}`}</span>
              <button type="button" className="btn ghost" onClick={() => scrollTo(step2.current)}>
                {t.ucJumpToStep2Btn}
              </button>
            </div>
            <div className="editor-actions">
              <button type="button" className="btn" onClick={() => void previewVoice(profile)}>
                {t.btnPreviewVoice}
              </button>
              <button type="button" className="btn primary" disabled={busy !== null} onClick={() => void saveCompanion()}>
                {busy === "save-companion" ? t.btnSummoning : t.ucSaveCompanionBtn}
              </button>
            </div>
          </div>
        )}
        <AdvancedSettings
          {...props}
          store={store}
          setStore={setStore}
          active={active}
          base={base}
          profile={profile}
          editProfile={editProfile}
          busy={busy}
          setBusy={setBusy}
          onSaveCompanion={() => void saveCompanion()}
        />
        <CustomAvatar {...props} store={store} active={active} customProfile={customProfile} customPng={customPng} editProfile={editProfile} onPreview={previewVoice} later={later} />
      </section>

      <section ref={step2} className="stack" aria-label={t.step2Title}>
        <PanelSlot
          name="sound-studio"
          localModel={localModel}
          aiService={settings.ai_service}
          cloudModelReady={settings.ai_service === "openai" ? keyStored : props.isLoggedIn}
          onConfigureLocalModel={openLocalModelSettings}
        />
      </section>
      <section ref={step3} className="stack" aria-label={t.step3Title}>
        <PanelSlot name="cloud-voice-nudge" />
        <PanelSlot name="clock-audio" />
      </section>
      <details className="card fold">
        <summary>
          <strong>{t.tier3VoiceDevSummary}</strong>
          <span className="badge mono">{`:18790 · ${t.bubblesTitle}: ${props.voiceHistory.length}`}</span>
        </summary>
        <PanelSlot name="lan-realtime" />
        <PanelSlot name="speech-history" onOpenStep2={() => scrollTo(step2.current)} />
      </details>
    </section>
  );
}

interface AdvancedProps extends ViewProps {
  store: CharacterStore;
  setStore(store: CharacterStore): void;
  active: string;
  base: string;
  profile: Profile;
  editProfile(id: string, patch: Record<string, unknown>): CharacterStore;
  busy: string | null;
  setBusy(busy: string | null): void;
  onSaveCompanion(): void;
}

function AdvancedSettings(props: AdvancedProps) {
  const { t, lang, store, active, base, profile, deviceConfig } = props;
  const [nameLang, setNameLang] = useState(clockLanguage(lang));
  useEffect(() => setNameLang(clockLanguage(lang)), [lang]);
  const skills = skillsOf(profile);
  const models = compatibleModels(skills);
  const overrides = deviceConfig.persona?.custom_names ?? {};
  const languageRow = CLOCK_LANGUAGES.find((l) => l.code === nameLang) ?? CLOCK_LANGUAGES[0];

  const saveBindings = async () => {
    props.setBusy("bindings");
    try {
      try {
        await invoke("save_character_store", { store });
      } catch {
        // Best effort, as every store save here.
      }
      try {
        const r = await invoke<CommandResult>("set_clock_persona", personaArgs(active, profile, store, true));
        props.onToast(withVia(t.toastBindingsSynced, r?.via));
      } catch {
        try {
          await invoke("save_character_store", { store });
        } catch {
          // Already reported as saved locally.
        }
        props.onToast(t.toastBindingsLocalSaved);
      }
    } finally {
      props.setBusy(null);
    }
  };

  const bindingOptions = [
    ...PERSONAS.map((p) => {
      const own = profileOf(store, p.id, lang, t);
      const loc = persona(p.id, lang);
      return { id: p.id, label: `${own.nickname || loc.defaultNickname} (${loc.subtitle})` };
    }),
    { id: "custom", label: `${profileOf(store, "custom", lang, t).nickname} (${t.customCartoonOption})` },
  ];

  return (
    <details className="card fold">
      <summary>
        <strong>{t.tier2CharAdvancedSummary}</strong>
      </summary>
      <div className="stack">
        <label className="field">
          <span className="label">{t.charSystemPromptLabel}</span>
          <textarea
            className="text-input"
            rows={2}
            value={String(profile.system_prompt ?? "")}
            placeholder={t.charSystemPromptPlaceholder}
            onChange={(e) => props.editProfile(active, { system_prompt: e.target.value })}
          />
        </label>
        <div className="stack">
          <div className="badge-row start">
            <strong>{t.charSkillsTitle}</strong>
            <span className="muted small">{t.charDeviceCompatLabel}</span>
            {models.map((sku) => (
              <span key={sku} className="badge mono">
                {DEVICE_MODELS.find((m) => m.sku === sku)?.shortCode || sku}
              </span>
            ))}
          </div>
          <div className="tabs">
            {SKILL_IDS.map((skill) => {
              const on = skills.includes(skill);
              const title = t[`skill_${skill}_title` as keyof typeof t] as string;
              return (
                <button
                  key={skill}
                  type="button"
                  className={`btn pill ${on ? "highlight" : ""}`}
                  aria-pressed={on}
                  title={t[`skill_${skill}_desc` as keyof typeof t] as string}
                  onClick={() => props.editProfile(active, { skills: toggleSkill(profile, skill) })}
                >
                  {on ? `✓ ${title}` : `+ ${title}`}
                </button>
              );
            })}
          </div>
        </div>
        <div className="stack">
          <div className="badge-row start">
            <strong>{t.ucMultilingualNameLabel}</strong>
            <span className="badge">{`${t.ucPersonaEffectivePreview}: ${effectiveName(active, nameLang, deviceConfig)}`}</span>
          </div>
          <div className="lang-grid">
            {CLOCK_LANGUAGES.map((l) => (
              <button key={l.code} type="button" className={`choice ${l.code === nameLang ? "active" : ""}`} aria-pressed={l.code === nameLang} onClick={() => setNameLang(l.code)}>
                <span>{`${l.shortTag} · ${l.nativeLabel}${overrides[l.code] ? " •" : ""}`}</span>
              </button>
            ))}
          </div>
          <label className="field">
            <span className="label">{`${t.ucPersonaCustomLangLabel} (${languageRow.nativeLabel})`}</span>
            <input
              className="text-input"
              type="text"
              value={overrides[nameLang] ?? ""}
              placeholder={persona(base, nameLang).defaultNickname}
              onChange={(e) => props.onDeviceConfigChange(setLanguageName(deviceConfig, nameLang, e.target.value))}
            />
          </label>
          <div className="editor-actions">
            <button type="button" className="btn ghost" onClick={() => props.onDeviceConfigChange(setLanguageName(deviceConfig, nameLang, ""))}>
              {t.btnClearLangOverride}
            </button>
            <button type="button" className="btn primary" disabled={props.busy !== null} onClick={props.onSaveCompanion}>
              {props.busy === "save-companion" ? t.btnSummoning : t.ucSaveCompanionBtn}
            </button>
          </div>
        </div>
        <div className="stack">
          <strong>{t.multiAiTitle}</strong>
          <p className="muted small">{t.multiAiSub}</p>
          <div className="binding-grid">
            {ROLES.map((r) => {
              const bound = String(store[r.key] ?? "") || "deva";
              return (
                <div key={r.key} className="char-card" style={{ cursor: "default" }}>
                  <AnimatedAvatar avatarId={bound} mood="coding" size={48} animate={false} />
                  <strong>{r.title}</strong>
                  <span className="small muted long-text">{t[r.desc]}</span>
                  <span className="small">{`${t.currentMapping}: ${bound === "custom" ? t.customCartoonOption : persona(bound, lang).subtitle}`}</span>
                  <select aria-label={r.title} value={bound} onChange={(e) => props.setStore({ ...store, [r.key]: e.target.value })}>
                    {bindingOptions.map((o) => (
                      <option key={o.id} value={o.id}>
                        {o.label}
                      </option>
                    ))}
                  </select>
                </div>
              );
            })}
          </div>
          <div className="editor-actions">
            <button type="button" className="btn primary" disabled={props.busy !== null} onClick={() => void saveBindings()}>
              {props.busy === "bindings" ? t.btnSavingRoleBindings : t.btnSaveRoleBindings}
            </button>
          </div>
          <p className="muted small">{t.multiAiFooter}</p>
        </div>
      </div>
    </details>
  );
}

interface CustomProps extends ViewProps {
  store: CharacterStore;
  active: string;
  customProfile: Profile;
  customPng: string | null;
  editProfile(id: string, patch: Record<string, unknown>): CharacterStore;
  onPreview(p: Profile): Promise<void>;
  later(ms: number, fn: () => void): void;
}

function CustomAvatar(props: CustomProps) {
  const { t, customProfile, customPng, deviceConfig } = props;
  const [image, setImage] = useState<string | null>(null);
  const [zoom, setZoom] = useState(1);
  const [panX, setPanX] = useState(0);
  const [panY, setPanY] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [result, setResult] = useState<AvatarResult | null>(null);
  const [uploading, setUploading] = useState(false);

  const source = image ?? (customPng ? (customPng.startsWith("data:") ? customPng : `data:image/png;base64,${customPng}`) : null);
  useEffect(() => {
    if (!source) {
      setResult(null);
      return;
    }
    let live = true;
    const img = new Image();
    img.onload = () => {
      if (!live) return;
      try {
        setResult(encodeAvatar(img, { zoom, offsetX: panX, offsetY: panY }));
      } catch {
        setResult(null);
      }
    };
    img.onerror = () => live && setResult(null);
    img.src = source;
    return () => {
      live = false;
    };
  }, [source, zoom, panX, panY]);

  const take = (file: File | undefined) => {
    if (!file) return;
    if (!isImageFile(file)) {
      props.onToast(t.toastPickImage);
      return;
    }
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result !== "string") return;
      setImage(reader.result);
      setZoom(1);
      setPanX(0);
      setPanY(0);
    };
    reader.readAsDataURL(file);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    take(e.dataTransfer.files?.[0]);
  };

  const upload = async () => {
    if (!result) {
      props.onToast(t.toastPickImageFirst);
      return;
    }
    setUploading(true);
    try {
      const r = await invoke<CommandResult>("upload_custom_avatar", {
        rleBytes: Array.from(result.rleBytes),
        avatarName: customProfile.nickname,
        greeting: customProfile.greeting,
        pngB64: result.previewPngB64,
        ttsVoice: customProfile.tts_voice,
        ttsRate: customProfile.tts_rate,
      });
      props.onDeviceConfigChange({ ...deviceConfig, persona: { ...deviceConfig.persona, avatar_id: "custom" } });
      props.onToast(withVia(t.toastCustomUploaded, r?.via));
      props.later(REFRESH_AFTER_UPLOAD_MS, () => {
        void props.onRefreshState().catch(() => {});
        void props.onRefreshDeviceConfig().catch(() => {});
      });
    } catch (err) {
      props.onToast(failureText(t.toastUploadFailed, err));
    } finally {
      setUploading(false);
    }
  };

  return (
    <details className="card fold" data-testid="custom-avatar">
      <summary>
        <strong>{t.customUploadCollapseTitle}</strong>
        {props.active === "custom" && <span className="badge green">{t.badgeEnabled}</span>}
      </summary>
      <div className="grid-2">
        <div className="stack">
          <label
            className={`drop-zone ${dragging ? "dragging" : ""}`}
            onDragOver={(e) => {
              e.preventDefault();
              setDragging(true);
            }}
            onDragLeave={() => setDragging(false)}
            onDrop={onDrop}
          >
            <strong>{source ? t.dropzoneReplace : t.dropzoneEmpty}</strong>
            <span className="muted small">{t.dropzoneHint}</span>
            <input
              className="sr-only"
              type="file"
              accept="image/png,image/jpeg,image/gif,image/webp"
              data-testid="avatar-file"
              onChange={(e) => {
                take(e.target.files?.[0]);
                e.target.value = "";
              }}
            />
          </label>
          <label className="field-row">
            <span className="label">{`${t.labelZoom} ${zoom.toFixed(2)}x`}</span>
            <input type="range" min={0.7} max={2.4} step={0.05} value={zoom} onChange={(e) => setZoom(Number(e.target.value))} />
          </label>
          <label className="field-row">
            <span className="label">{`${t.labelOffsetX} ${panX}px`}</span>
            <input type="range" min={-30} max={30} value={panX} onChange={(e) => setPanX(Number(e.target.value))} />
          </label>
          <label className="field-row">
            <span className="label">{`${t.labelOffsetY} ${panY}px`}</span>
            <input type="range" min={-30} max={30} value={panY} onChange={(e) => setPanY(Number(e.target.value))} />
          </label>
        </div>
        <div className="stack">
          <div className="field-row">
            {result ? (
              <>
                <img className="avatar-preview" src={result.previewDataUrl} alt="" />
                <span className="mono small" data-testid="avatar-size">
                  {rleSizeText(result.rleBytes.length)}
                </span>
              </>
            ) : (
              <>
                <AnimatedAvatar avatarId="custom" size={88} customPngB64={customPng} />
                <span className="muted small">{t.previewDarkLabel}</span>
              </>
            )}
          </div>
          <label className="field">
            <span className="label">{t.fieldCustomNickname}</span>
            <input
              className="text-input"
              type="text"
              value={customProfile.nickname}
              onChange={(e) => props.editProfile("custom", { nickname: cutChars(e.target.value, NAME_MAX) })}
            />
          </label>
          <label className="field">
            <span className="label">{t.fieldCustomGreeting}</span>
            <input className="text-input" type="text" value={customProfile.greeting} onChange={(e) => props.editProfile("custom", { greeting: e.target.value })} />
          </label>
          <label className="field">
            <span className="label">{t.charSystemPromptLabel}</span>
            <textarea
              className="text-input"
              rows={2}
              value={String(customProfile.system_prompt ?? "")}
              placeholder={t.charSystemPromptPlaceholder}
              onChange={(e) => props.editProfile("custom", { system_prompt: e.target.value })}
            />
          </label>
          <div className="editor-actions">
            <button type="button" className="btn" onClick={() => void props.onPreview(customProfile)}>
              {t.btnPreviewVoice}
            </button>
            <button type="button" className="btn primary" disabled={!result || uploading} onClick={() => void upload()} data-testid="avatar-upload">
              {uploading ? t.btnSyncingCustom : t.btnSyncCustom}
            </button>
          </div>
        </div>
      </div>
    </details>
  );
}

// The user's own companion roles, and (with the local model as the AI service) the local model's
// address, model and state.
import { useEffect, useState } from "react";
import { invoke } from "../../backend";
import { AnimatedAvatar } from "../../companion/AnimatedAvatar";
import type { CharacterStore, DesktopSettings, LocalCharacterRole } from "../../state/records";
import type { TextTable } from "../../texts";
import { errorText } from "../../shell/viewProps";
import { OFFLINE_STATUS, localModelStatusText, modelOptions, readLocalModelStatus, type LocalModelStatus } from "./brainsLogic";

export interface LocalRolesPanelProps {
  strings: TextTable;
  settings: DesktopSettings;
  characters: CharacterStore;
  probe: LocalModelStatus | null;
  onCharacters(store: CharacterStore): void;
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onToast(text: string): void;
}

const NAME_MAX = 47;
const PERSONALITY_MAX = 800;
const STYLE_MAX = 400;

function newRole(): LocalCharacterRole {
  return { id: `local-${crypto.randomUUID()}`, name: "", personality: "", speaking_style: "" };
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function LocalRolesPanel({ strings: t, settings, characters, probe, onCharacters, onUpdateSettings, onToast }: LocalRolesPanelProps) {
  const [editing, setEditing] = useState<LocalCharacterRole | null>(null);
  const [busy, setBusy] = useState(false);
  const roles = characters.local_roles ?? [];

  const run = async (job: () => Promise<void>) => {
    setBusy(true);
    try {
      await job();
    } catch (error) {
      onToast(errorText(error));
    } finally {
      setBusy(false);
    }
  };
  const activate = (id: string) =>
    run(async () => onCharacters(await invoke<CharacterStore>("activate_local_role", { roleId: id })));
  const save = (role: LocalCharacterRole) =>
    run(async () => {
      const store = await invoke<CharacterStore>("save_local_role", { role: { ...role, name: role.name.trim() } });
      onCharacters(store);
      setEditing(null);
      onToast(t.localRoleSaved);
    });

  return (
    <section className="card stack brain-panel" data-testid="local-roles-panel">
      <div className="row-between">
        <strong>{t.partnerInteractive}</strong>
        <button type="button" className="btn" disabled={busy || editing !== null} onClick={() => setEditing(newRole())} data-testid="local-role-add">
          {t.localRoleAdd}
        </button>
      </div>
      {roles.length === 0 && !editing && (
        <p className="small muted wrap-text" data-testid="local-roles-empty">
          {t.localRoleEmpty}
        </p>
      )}
      {roles.map((role) => {
        const active = characters.active_avatar_id === "deva" && characters.active_local_role_id === role.id;
        return (
          <div key={role.id} className="row-between brain-row" data-testid="local-role-row">
            <AnimatedAvatar avatarId="nova" mood="idle" size={40} animate={false} />
            <span className="grow stack tight">
              <strong className="long-text">{role.name}</strong>
              <span className="small muted long-text">{text(role.personality) || t.partnerInteractive}</span>
            </span>
            {active ? (
              <span className="badge green">{t.badgeCompanionActive}</span>
            ) : (
              <button type="button" className="btn ghost" disabled={busy} onClick={() => void activate(role.id)}>
                {t.localRoleActivate}
              </button>
            )}
            <button type="button" className="btn ghost" disabled={busy} onClick={() => setEditing({ ...role })}>
              {t.localRoleEdit}
            </button>
          </div>
        );
      })}
      {editing && (
        <div className="stack" data-testid="local-role-editor">
          <label className="field">
            <span className="label">{t.localRoleName}</span>
            <input className="text-input" maxLength={NAME_MAX} value={editing.name} onChange={(e) => setEditing({ ...editing, name: e.target.value })} required />
          </label>
          <label className="field">
            <span className="label">{t.localRolePersonality}</span>
            <textarea className="text-input" rows={2} maxLength={PERSONALITY_MAX} value={text(editing.personality)} onChange={(e) => setEditing({ ...editing, personality: e.target.value })} />
          </label>
          <label className="field">
            <span className="label">{t.localRoleSpeakingStyle}</span>
            <textarea className="text-input" rows={2} maxLength={STYLE_MAX} value={text(editing.speaking_style)} onChange={(e) => setEditing({ ...editing, speaking_style: e.target.value })} />
          </label>
          <div className="editor-actions">
            <button type="button" className="btn ghost" onClick={() => setEditing(null)}>
              {t.localRoleCancel}
            </button>
            <button type="button" className="btn primary" disabled={busy || !editing.name.trim()} onClick={() => void save(editing)} data-testid="local-role-save">
              {t.localRoleSave}
            </button>
          </div>
        </div>
      )}
      {settings.ai_service === "local" && <LocalModelSection strings={t} settings={settings} probe={probe} onUpdateSettings={onUpdateSettings} />}
    </section>
  );
}

function LocalModelSection({ strings: t, settings, probe, onUpdateSettings }: Pick<LocalRolesPanelProps, "strings" | "settings" | "probe" | "onUpdateSettings">) {
  const [endpoint, setEndpoint] = useState(settings.ollama_base_url ?? "");
  const [model, setModel] = useState(settings.ollama_model ?? "");
  const [check, setCheck] = useState<LocalModelStatus | null>(null);
  const [checking, setChecking] = useState(false);
  useEffect(() => setEndpoint(settings.ollama_base_url ?? ""), [settings.ollama_base_url]);
  useEffect(() => setModel(settings.ollama_model ?? ""), [settings.ollama_model]);

  const shown = check ?? probe;
  const known = check?.models?.length ? check.models : endpoint === settings.ollama_base_url && probe?.models?.length ? probe.models : [];
  const ready = shown?.status === "ready";

  const run = async (test: boolean) => {
    setChecking(true);
    let answer: LocalModelStatus;
    try {
      answer = readLocalModelStatus(await invoke("get_local_model_status", { endpoint, model, test }));
    } catch {
      answer = OFFLINE_STATUS;
    }
    setCheck(answer);
    setChecking(false);
    if (!test && answer.status !== "invalid_endpoint") {
      await onUpdateSettings({ ...settings, ollama_base_url: endpoint.trim(), ollama_model: model.trim() });
    }
  };
  const edit = (next: () => void) => {
    next();
    setCheck(null);
  };

  return (
    <details className="fold" id="local-model-settings" data-testid="local-model-settings">
      <summary className="row-between">
        <strong className="grow">{t.localModelTitle}</strong>
        <span className={`badge ${ready ? "green" : ""}`} data-testid="local-model-status">
          {localModelStatusText(t, shown)}
        </span>
      </summary>
      <div className="stack">
        <p className="small muted wrap-text">{t.localModelHelp}</p>
        <label className="field">
          <span className="label">{t.localModelEndpoint}</span>
          <input className="text-input" value={endpoint} placeholder="http://127.0.0.1:11434" onChange={(e) => edit(() => setEndpoint(e.target.value))} data-testid="local-model-endpoint" />
        </label>
        <label className="field">
          <span className="label">{t.localModelName}</span>
          {known.length ? (
            <select className="text-input" value={model} onChange={(e) => edit(() => setModel(e.target.value))} data-testid="local-model-name">
              {modelOptions(known, model).map((m) => (
                <option key={m || "none"} value={m}>
                  {m || t.localModelMissing}
                </option>
              ))}
            </select>
          ) : (
            <input className="text-input" value={model} onChange={(e) => edit(() => setModel(e.target.value))} data-testid="local-model-name" />
          )}
        </label>
        <div className="button-row">
          <button type="button" className="btn" disabled={checking || !endpoint.trim()} onClick={() => void run(true)} data-testid="local-model-test">
            {t.localModelTest}
          </button>
          <button type="button" className="btn primary" disabled={checking || !endpoint.trim()} onClick={() => void run(false)} data-testid="local-model-save">
            {t.localModelSave}
          </button>
        </div>
      </div>
    </details>
  );
}

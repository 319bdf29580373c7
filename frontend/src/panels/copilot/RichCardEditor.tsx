// The rich-card editor: draws the card the clock shows, tells its packed size and pushes it. The
// back end asks for a card through "glint://rich-card-trigger" when an agent replied.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../backend";
import { CARD_HEIGHT, CARD_SCREEN_X, CARD_SCREEN_Y, CARD_WIDTH, renderCard, type CardResult } from "../../encoders/card";
import { failureText, viaDetail } from "../../shell/viewProps";
import type { CommandResult, DesktopSettings } from "../../state/records";
import type { TextTable } from "../../texts";
import {
  CARD_SAMPLE,
  CARD_START,
  RISK_LEVELS,
  cardStatusText,
  cardTitleFallback,
  triggerCard,
  type CardFields,
} from "./copilotLogic";

export interface RichCardEditorProps {
  settings: DesktopSettings;
  strings: TextTable;
  onUpdateSettings(next: DesktopSettings): Promise<boolean>;
  onToast(text: string): void;
  title?: string;
  modeLabel?: string;
  testBtnLabel?: string;
  pushBtnLabel?: string;
}

const SAMPLE_DELAY_MS = 30;

export function RichCardEditor(props: RichCardEditorProps) {
  const { settings, strings: t, onToast } = props;
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [agent, setAgent] = useState(CARD_START.agent);
  const [repo, setRepo] = useState(CARD_START.repo);
  const [risk, setRisk] = useState(CARD_START.risk);
  const [body, setBody] = useState(t.richCardDefaultSummary);
  const [edited, setEdited] = useState(false);
  const [status, setStatus] = useState(CARD_START.status);
  const [pushing, setPushing] = useState(false);
  const toast = useRef(onToast);
  toast.current = onToast;
  const texts = useRef(t);
  texts.current = t;

  // Until the user writes their own body, it follows the interface language.
  useEffect(() => {
    if (!edited) setBody(t.richCardDefaultSummary);
  }, [t.richCardDefaultSummary, edited]);

  const draw = useCallback((fields: CardFields): CardResult | null => {
    if (!canvas.current) return null;
    try {
      const card = renderCard(canvas.current, { agent: fields.agent, repo: fields.repo, riskLevel: fields.risk, summary: fields.body });
      setStatus(cardStatusText(card.rawBytes, card.rleBytes.length, card.crc32Hex));
      return card;
    } catch (err) {
      console.warn("card drawing failed", err);
      return null;
    }
  }, []);

  const push = useCallback(async (card: CardResult | null, fields: CardFields) => {
    if (!card) return;
    setPushing(true);
    try {
      const answer = await invoke<CommandResult>("push_rich_card", {
        rleBytes: Array.from(card.rleBytes),
        width: CARD_WIDTH,
        height: CARD_HEIGHT,
        x: CARD_SCREEN_X,
        y: CARD_SCREEN_Y,
        titleFallback: cardTitleFallback(fields.agent, fields.body),
      });
      toast.current(viaDetail(answer));
    } catch (err) {
      toast.current(failureText(texts.current.richCardPushFailed, err));
    } finally {
      setPushing(false);
    }
  }, []);

  const show = (fields: CardFields) => {
    setAgent(fields.agent);
    setRepo(fields.repo);
    setRisk(fields.risk);
    setBody(fields.body);
    setEdited(true);
  };

  useEffect(() => {
    draw({ agent, repo, risk, body });
  }, [agent, repo, risk, body, draw]);

  // Renewed with the language, so a card asked for draws its fallback in the language shown.
  useEffect(() => {
    return listen("glint://rich-card-trigger", (payload) => {
      const fields = triggerCard(payload, texts.current);
      show(fields);
      void push(draw(fields), fields);
    });
  }, [t, draw, push]);

  const sampleTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(sampleTimer.current), []);
  const sample = () => {
    const fields: CardFields = { ...CARD_SAMPLE, body: t.richCardSampleSummary };
    show(fields);
    window.clearTimeout(sampleTimer.current);
    sampleTimer.current = window.setTimeout(() => void push(draw(fields), fields), SAMPLE_DELAY_MS);
  };

  const fields: CardFields = { agent, repo, risk, body };
  const autoCard = Boolean(settings.auto_rich_card_on_reply);

  return (
    <div className="rich-card-editor stack" data-testid="rich-card-editor">
      <div className="row-between wrap">
        <div className="grow min0">
          <h4 className="long-text">{props.title ?? t.richCardTitle}</h4>
          <span className="mono small muted long-text card-status" data-testid="card-status">
            {status}
          </span>
        </div>
        <button type="button" className="btn ghost" onClick={sample} disabled={pushing} data-testid="card-sample">
          {props.testBtnLabel ?? t.richCardPushTest}
        </button>
      </div>
      <label className="switch-row">
        <span className="switch-text">
          <strong>{props.modeLabel ?? t.richCardMode}</strong>
          <small className="muted">{t.richCardModeSub}</small>
        </span>
        <input
          type="checkbox"
          checked={autoCard}
          onChange={(e) => void props.onUpdateSettings({ ...settings, auto_rich_card_on_reply: e.target.checked })}
          data-testid="card-auto"
        />
      </label>
      <div className="card-frame" data-dark-lock="true">
        <canvas ref={canvas} width={CARD_WIDTH} height={CARD_HEIGHT} data-testid="card-canvas" />
      </div>
      <div className="card-fields">
        <label className="field">
          <span>Agent</span>
          <input value={agent} onChange={(e) => setAgent(e.target.value)} data-testid="card-agent" />
        </label>
        <label className="field">
          <span>Repo</span>
          <input value={repo} onChange={(e) => setRepo(e.target.value)} data-testid="card-repo" />
        </label>
        <label className="field">
          <span>Risk</span>
          <select value={risk} onChange={(e) => setRisk(e.target.value)} data-testid="card-risk">
            {(RISK_LEVELS as readonly string[]).includes(risk) ? null : <option value={risk}>{risk}</option>}
            {RISK_LEVELS.map((level) => (
              <option key={level} value={level}>
                {level}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label className="field">
        <span>{t.richCardBodyLabel}</span>
        <textarea
          rows={2}
          value={body}
          onChange={(e) => {
            setBody(e.target.value);
            setEdited(true);
          }}
          data-testid="card-body"
        />
      </label>
      <button
        type="button"
        className="btn primary self-start"
        disabled={pushing}
        onClick={() => void push(draw(fields), fields)}
        data-testid="card-push"
      >
        {pushing ? t.richCardPushing : (props.pushBtnLabel ?? t.richCardPushCustom)}
      </button>
    </div>
  );
}

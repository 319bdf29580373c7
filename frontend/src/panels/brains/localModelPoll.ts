// Keeps the local model's state fresh while the local model is the chosen AI service: a quick
// check at once and every 8 s; a model that answers "ready" is tested, a passed test is reused for
// as long as the same model stays ready and a failed one is repeated at most every 30 s.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../backend";
import type { DesktopSettings } from "../../state/records";
import {
  OFFLINE_STATUS,
  POLL_INTERVAL_MS,
  TEST_MEMORY_MS,
  pollStep,
  readLocalModelStatus,
  type LocalModelStatus,
  type RememberedTest,
} from "./brainsLogic";

async function checkLocalModel(endpoint: string, model: string, test: boolean): Promise<LocalModelStatus> {
  try {
    return readLocalModelStatus(await invoke("get_local_model_status", { endpoint, model, test }));
  } catch {
    return OFFLINE_STATUS;
  }
}

export function useLocalModelPoll(settings: DesktopSettings, on: boolean): LocalModelStatus | null {
  const [result, setResult] = useState<LocalModelStatus | null>(null);
  const memory = useRef<RememberedTest | null>(null);
  const endpoint = settings.ollama_base_url ?? "";
  const model = settings.ollama_model ?? "";

  useEffect(() => {
    setResult(null);
    if (!on) return;
    let alive = true;
    let running = false;
    const check = async () => {
      if (running) return;
      running = true;
      try {
        const quick = await checkLocalModel(endpoint, model, false);
        if (!alive) return;
        const step = pollStep(quick, memory.current, Date.now());
        if (step.kind === "show") {
          if (step.forget) memory.current = null;
          setResult(step.result);
          return;
        }
        if (step.clearFirst) setResult(null);
        const tested = await checkLocalModel(endpoint, model, true);
        if (!alive) return;
        memory.current = { model: quick.model ?? "", status: tested.status, expiresAt: Date.now() + TEST_MEMORY_MS };
        setResult(tested);
      } finally {
        running = false;
      }
    };
    void check();
    const timer = setInterval(() => void check(), POLL_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [on, endpoint, model]);

  return on ? result : null;
}

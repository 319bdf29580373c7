// Back-end calls of the sound studio that other parts of the hub answer: the scene preview and
// the local model's status. Until those commands exist the call fails and the caller shows the
// back end's error text, so nothing here pretends they worked.
import { invoke } from "../../../backend";
import type { DeviceConfigV1, DesktopSettings } from "../../../state/records";
import type { LocalModelStatus, ScenePreviewAnswer } from "./soundStudioLogic";

export type SceneKey = "done" | "confirm" | "notify";

export function previewAudioScene(scene: SceneKey, config: DeviceConfigV1): Promise<ScenePreviewAnswer> {
  return invoke<ScenePreviewAnswer>("preview_audio_scene_cmd", { scene, config });
}

// A failed check counts as offline.
export async function localModelStatus(settings: DesktopSettings): Promise<LocalModelStatus> {
  try {
    const answer = await invoke<LocalModelStatus>("get_local_model_status", {
      endpoint: settings.ollama_base_url ?? null,
      model: settings.ollama_model ?? null,
      test: false,
    });
    return answer && typeof answer.status === "string" ? answer : { status: "offline", models: [] };
  } catch {
    return { status: "offline", models: [] };
  }
}

// Whether an OpenAI key is stored, for the "smart" announcements with the OpenAI service.
export async function openAiKeyStored(): Promise<boolean> {
  try {
    const answer = await invoke<unknown>("has_openai_intercom_key");
    return answer === true || (typeof answer === "object" && answer !== null && (answer as { present?: unknown }).present === true);
  } catch {
    return false;
  }
}

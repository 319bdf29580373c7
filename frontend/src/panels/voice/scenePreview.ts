// What the clock audio panel shows after a scene preview: where it played and with what, or the
// back end's detail when nothing sounded ("Scene is set to off (silent)").
export const PREVIEW_SCENES = [
  { id: "done", title: "ucSceneDoneTitle" },
  { id: "confirm", title: "ucSceneConfirmTitle" },
  { id: "notify", title: "ucSceneNotifyTitle" },
] as const;

export type PreviewScene = (typeof PREVIEW_SCENES)[number]["id"];

export interface ScenePreviewReply {
  ok?: boolean;
  scene?: string;
  mode_applied?: string;
  played_on_clock?: boolean;
  played_on_mac?: boolean;
  voice_used?: string | null;
  text_used?: string | null;
  chime_used?: string | null;
  detail?: string;
}

export function scenePreviewSummary(reply: ScenePreviewReply | null | undefined): string {
  if (!reply) return "";
  const played = Boolean(reply.played_on_clock || reply.played_on_mac);
  if (!played) return (reply.detail ?? "").trim() || (reply.mode_applied ?? "");
  const place = reply.played_on_clock ? "clock" : "mac";
  const sound = (reply.voice_used || reply.chime_used || "").trim();
  return [reply.mode_applied ?? "", sound, place].filter((part) => part.trim() !== "").join(" · ");
}

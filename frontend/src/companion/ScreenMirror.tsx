import { useEffect, useRef } from "react";
import { invoke } from "../backend";
import { mirrorPixels } from "../mirror";
import type { GlintState, MirrorFrame } from "../state/records";
import type { TextTable } from "../texts";
import { failureText, viaDetail } from "../shell/viewProps";
import { useCustomImage } from "./customImage";
import { mirrorClick, screenPoint } from "./mood";
import { drawSimScreen } from "./simScreen";

export interface ScreenMirrorProps {
  snapshot: GlintState;
  frame: MirrorFrame | null;
  lang: string;
  t: TextTable;
  activeAvatarId?: string;
  activeNickname: string;
  activeGreeting: string;
  customPngB64?: string | null;
  hint: string;
  onRefreshMirror(): void;
  onPetInteract(): void;
  onToast(text: string): void;
}

export function ScreenMirror(props: ScreenMirrorProps) {
  const { snapshot, frame, lang, t, activeAvatarId = "deva", activeNickname, activeGreeting, customPngB64 } = props;
  const canvas = useRef<HTMLCanvasElement>(null);
  const image = useCustomImage(activeAvatarId, customPngB64);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    if (frame && frame.rgba_b64) {
      const sized = { ...frame, width: frame.width || 320, height: frame.height || 240 };
      const pixels = mirrorPixels(sized);
      if (pixels) {
        el.width = sized.width;
        el.height = sized.height;
        ctx.putImageData(new ImageData(pixels, sized.width, sized.height), 0, 0);
        el.dataset.shows = "frame";
        return;
      }
    }
    el.width = 320;
    el.height = 240;
    drawSimScreen(ctx, {
      snapshot,
      avatarId: activeAvatarId,
      nickname: activeNickname,
      greeting: activeGreeting,
      customImage: image,
      lang,
      onlineText: t.mirrorOnlineStatus,
      offlineText: t.mirrorOfflineStatus,
    });
    el.dataset.shows = "simulated";
  }, [frame, snapshot, activeAvatarId, activeNickname, activeGreeting, image, lang, t]);

  const sendAction = async (action: string) => {
    try {
      const answer = await invoke<{ via?: string; detail?: string }>("send_hil_sim_action", { action });
      props.onToast(viaDetail(answer));
      setTimeout(() => props.onRefreshMirror(), 150);
    } catch (err) {
      props.onToast(failureText(t.toastActionFailed, err));
    }
  };

  const onClick = (e: React.MouseEvent<HTMLCanvasElement>) => {
    const { x, y } = screenPoint(e.clientX, e.clientY, e.currentTarget.getBoundingClientRect());
    const click = mirrorClick(x, y, snapshot);
    if (click.kind === "action") void sendAction(click.action);
    else if (click.kind === "pet") props.onPetInteract();
    else if (click.kind === "refresh") props.onRefreshMirror();
  };

  return (
    <canvas
      ref={canvas}
      className="screen-mirror"
      data-testid="mirror"
      data-dark-lock="true"
      title={props.hint}
      width={320}
      height={240}
      onClick={onClick}
    />
  );
}


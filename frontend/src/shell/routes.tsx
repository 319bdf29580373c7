// Which component draws each view. The home view, shown at start, comes with the page; every
// other view's code loads the first time it is opened, so the page does not parse and keep the
// code of views that are never shown.
import type { ComponentType } from "react";
import { HomeView } from "../views/home/HomeView";
import { loadOnOpen } from "./loadOnOpen";
import { preloadPanels } from "./PanelSlot";
import type { ViewId, ViewProps } from "./viewProps";

// A view together with the panels it places, loaded at the same time.
async function withPanels<C>(view: Promise<C>, panels: string[]): Promise<C> {
  const [component] = await Promise.all([view, preloadPanels(...panels)]);
  return component;
}

export const VIEWS: Record<ViewId, ComponentType<ViewProps>> = {
  home: HomeView,
  characters: loadOnOpen(() =>
    withPanels(
      import("../views/characters/CharactersView").then((m) => m.CharactersView),
      ["ai-service", "clock-audio", "lan-realtime", "local-roles", "speech-history", "sound-studio"],
    ),
  ),
  configure: loadOnOpen(() => import("../views/configure/ConfigureView").then((m) => m.ConfigureView)),
  workshop: loadOnOpen(() => import("../views/workshop/WorkshopView").then((m) => m.WorkshopView)),
  cloud: loadOnOpen(() => import("../views/cloud/CloudView").then((m) => m.CloudView)),
  settings: loadOnOpen(() =>
    withPanels(import("../views/settings/SettingsView").then((m) => m.SettingsView), ["clock-tools", "recorder-notes"]),
  ),
};

// Which component draws each view. The home view, shown at start, comes with the page; every
// other view's code loads the first time it is opened, so the page does not parse and keep the
// code of views that are never shown.
import type { ComponentType } from "react";
import { HomeView } from "../views/home/HomeView";
import { loadOnOpen } from "./loadOnOpen";
import type { ViewId, ViewProps } from "./viewProps";

export const VIEWS: Record<ViewId, ComponentType<ViewProps>> = {
  home: HomeView,
  characters: loadOnOpen(() => import("../views/characters/CharactersView").then((m) => m.CharactersView)),
  configure: loadOnOpen(() => import("../views/configure/ConfigureView").then((m) => m.ConfigureView)),
  workshop: loadOnOpen(() => import("../views/workshop/WorkshopView").then((m) => m.WorkshopView)),
  cloud: loadOnOpen(() => import("../views/cloud/CloudView").then((m) => m.CloudView)),
  settings: loadOnOpen(() => import("../views/settings/SettingsView").then((m) => m.SettingsView)),
};

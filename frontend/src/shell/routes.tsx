// Which component draws each view.
import type { ComponentType } from "react";
import { CharactersView } from "../views/characters/CharactersView";
import { CloudView } from "../views/cloud/CloudView";
import { ConfigureView } from "../views/configure/ConfigureView";
import { HomeView } from "../views/home/HomeView";
import { SettingsView } from "../views/settings/SettingsView";
import { WorkshopView } from "../views/workshop/WorkshopView";
import type { ViewId, ViewProps } from "./viewProps";

export const VIEWS: Record<ViewId, ComponentType<ViewProps>> = {
  home: HomeView,
  characters: CharactersView,
  configure: ConfigureView,
  workshop: WorkshopView,
  cloud: CloudView,
  settings: SettingsView,
};

// Which component draws each view. Views of later updates show their title and an empty state.
import type { ComponentType } from "react";
import { CharactersView } from "../views/characters/CharactersView";
import { CloudView } from "../views/cloud/CloudView";
import { ConfigureView } from "../views/configure/ConfigureView";
import { HomeView } from "../views/home/HomeView";
import { SettingsView } from "../views/settings/SettingsView";
import { EmptyRoute } from "./EmptyRoute";
import type { ViewId, ViewProps } from "./viewProps";

const placeholder =
  (key: "navWorkshop"): ComponentType<ViewProps> =>
  (props) => <EmptyRoute title={props.t[key]} lang={props.lang} />;

export const VIEWS: Record<ViewId, ComponentType<ViewProps>> = {
  home: HomeView,
  characters: CharactersView,
  configure: ConfigureView,
  workshop: placeholder("navWorkshop"),
  cloud: CloudView,
  settings: SettingsView,
};

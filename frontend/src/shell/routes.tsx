// Which component draws each view. Views of later updates show their title and an empty state.
import type { ComponentType } from "react";
import { HomeView } from "../views/home/HomeView";
import { EmptyRoute } from "./EmptyRoute";
import { PanelSlot } from "./PanelSlot";
import type { ViewId, ViewProps } from "./viewProps";

const placeholder =
  (key: "navCharacters" | "navConfigure" | "navWorkshop" | "navCloud" | "navSettings"): ComponentType<ViewProps> =>
  (props) => <EmptyRoute title={props.t[key]} lang={props.lang} />;

export const VIEWS: Record<ViewId, ComponentType<ViewProps>> = {
  home: HomeView,
  // Until the characters view arrives, its page shows the voice panels it will hold.
  characters: (props) => (
    <section className="view stack">
      <h2 className="view-title">{props.t.navCharacters}</h2>
      <PanelSlot name="cloud-voice-nudge" />
      <PanelSlot name="clock-audio" />
      <PanelSlot name="speech-history" />
    </section>
  ),
  configure: placeholder("navConfigure"),
  workshop: placeholder("navWorkshop"),
  cloud: placeholder("navCloud"),
  settings: placeholder("navSettings"),
};

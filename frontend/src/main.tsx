// Every style sheet comes with the page, in one file and in this order, though most views' code
// loads when they are first opened: the cascade stays what it is whichever view opens first. They
// come before the scripts that import them too, which fixes their order.
import "./panels/brains/brains.css";
import "./panels/clockTools/clockTools.css";
import "./panels/copilot/copilot.css";
import "./panels/recorder/recorder.css";
import "./views/characters/studio/soundStudio.css";
import "./views/views.css";
import "./views/cloud/cloud.css";
import "./views/workshop/workshop.css";
import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { sharedBackend } from "./backend";
import { Shell } from "./shell/Shell";
import { createShellStore } from "./shell/store";
import { textTables } from "./texts";

const store = createShellStore({
  backend: sharedBackend(),
  storage: () => window.localStorage,
  tables: textTables,
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Shell store={store} />
  </StrictMode>,
);

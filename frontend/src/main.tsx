import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { sharedBackend } from "./backend";
import { Shell } from "./shell/Shell";
import { createShellStore } from "./shell/store";
import { textTables } from "./texts";
import "./styles.css";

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

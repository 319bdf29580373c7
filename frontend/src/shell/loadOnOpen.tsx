import type { ComponentType } from "react";

// A component whose code loads the first time it is drawn: until then the nearest Suspense shows
// its fallback. A load that fails is thrown once, for the nearest error boundary to show, and the
// next drawing loads again (React's own lazy() would keep the failure until the page reloads).
export function loadOnOpen<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let Loaded: ComponentType<P> | null = null;
  let pending: Promise<void> | null = null;
  let failure: { error: unknown } | null = null;
  return function LoadOnOpen(props: P) {
    if (Loaded) return <Loaded {...props} />;
    if (failure) {
      const { error } = failure;
      failure = null;
      pending = null;
      throw error;
    }
    pending ??= load().then(
      (component) => {
        Loaded = component;
      },
      (error: unknown) => {
        failure = { error };
      },
    );
    throw pending;
  };
}

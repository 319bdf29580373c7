import type { ComponentType } from "react";

export type LoadedOnOpen<P> = ComponentType<P> & {
  // Loads the code now, so that a later drawing shows the component at once; rejects when the load
  // fails (the next drawing or preload then loads again).
  preload(): Promise<void>;
};

// A component whose code loads the first time it is drawn (or preloaded): until then the nearest
// Suspense shows its fallback. A load that fails is thrown once, for the nearest error boundary
// to show, and the next drawing loads again (React's own lazy() would keep the failure until the
// page reloads).
export function loadOnOpen<P extends object>(load: () => Promise<ComponentType<P>>): LoadedOnOpen<P> {
  let Loaded: ComponentType<P> | null = null;
  let pending: Promise<void> | null = null;
  let failure: { error: unknown } | null = null;
  const start = () => {
    if (failure) {
      failure = null;
      pending = null;
    }
    pending ??= load().then(
      (component) => {
        Loaded = component;
      },
      (error: unknown) => {
        failure = { error };
      },
    );
    return pending;
  };
  function LoadOnOpen(props: P) {
    if (Loaded) return <Loaded {...props} />;
    if (failure) {
      const { error } = failure;
      failure = null;
      pending = null;
      throw error;
    }
    throw start();
  }
  LoadOnOpen.preload = async () => {
    await start();
    if (failure) throw failure.error;
  };
  return LoadOnOpen;
}

// Keeping keyboard focus inside an open dialog: Tab past its last control comes back to its
// first, Shift+Tab before its first goes to its last, and focus that has left it returns.

// Where Tab leads from the control at `current` (-1: focus is outside) among `count` controls;
// null when the browser's own move already stays inside.
export function wrappedFocus(current: number, count: number, backwards: boolean): number | null {
  if (count === 0) return null;
  if (current < 0) return backwards ? count - 1 : 0;
  if (backwards && current === 0) return count - 1;
  if (!backwards && current === count - 1) return 0;
  return null;
}

const FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

export function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.hasAttribute("disabled") && el.getAttribute("aria-hidden") !== "true" && el.getClientRects().length > 0,
  );
}

// Installs the trap on the document while the dialog is shown; returns its removal.
export function trapFocus(container: HTMLElement): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Tab") return;
    const controls = focusableIn(container);
    const active = document.activeElement as HTMLElement | null;
    // Something inside that the list does not name (a scrolling box the browser lets the
    // keyboard reach): the browser's own move stays inside.
    if (active && active !== container && container.contains(active) && !controls.includes(active)) return;
    const target = wrappedFocus(active ? controls.indexOf(active) : -1, controls.length, e.shiftKey);
    if (target === null) return;
    e.preventDefault();
    controls[target].focus();
  };
  const onFocus = (e: FocusEvent) => {
    if (e.target instanceof Node && !container.contains(e.target)) focusableIn(container)[0]?.focus();
  };
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("focusin", onFocus, true);
  focusableIn(container)[0]?.focus();
  return () => {
    document.removeEventListener("keydown", onKey, true);
    document.removeEventListener("focusin", onFocus, true);
  };
}

import { describe, expect, it } from "vitest";
import { createBackend } from "../backend";
import { textTables } from "../texts";
import { createShellStore, TOAST_MS, type ShellEnv } from "./store";

// A clock the test moves by hand, so the toast's 3600 ms need no waiting.
function manualClock() {
  let now = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  return {
    setTimeout(fn: () => void, ms: number) {
      timers.set(next, { at: now + ms, fn });
      return next++;
    },
    clearTimeout(handle: unknown) {
      timers.delete(handle as number);
    },
    advance(ms: number) {
      now += ms;
      for (const [id, t] of [...timers]) {
        if (t.at <= now) {
          timers.delete(id);
          t.fn();
        }
      }
    },
  };
}

function storeWith(storage: ShellEnv["storage"] = () => null) {
  const clock = manualClock();
  // The toast and the theme never reach the back end; a store that is not started calls nothing.
  const store = createShellStore({
    backend: undefined as never,
    storage,
    tables: textTables,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return { store, clock };
}

describe("the toast", () => {
  it("shows one text for 3600 ms; the same text does not restart it, a new one does", () => {
    const { store, clock } = storeWith();
    store.toast("saved");
    clock.advance(3000);
    store.toast("saved");
    clock.advance(TOAST_MS - 3000);
    expect(store.getState().toast).toBeNull();

    store.toast("first");
    clock.advance(3000);
    store.toast("second");
    clock.advance(3000);
    expect(store.getState().toast).toBe("second");
    clock.advance(600);
    expect(store.getState().toast).toBeNull();
  });
});

describe("the theme", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["nonsense", "light"],
  ])("a stored %s starts as %s", (stored, theme) => {
    const { store } = storeWith(() => ({ getItem: () => stored, setItem: () => {} }));
    expect(store.getState().theme).toBe(theme);
  });

  it("survives a storage that cannot be read or written", () => {
    const broken = () => ({
      getItem(): string | null {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("denied");
      },
    });
    const { store } = storeWith(broken);
    expect(store.getState().theme).toBe("light");
    store.setTheme("dark");
    expect(store.getState().theme).toBe("dark");
  });

  it("writes the choice under its key", () => {
    const written: [string, string][] = [];
    const { store } = storeWith(() => ({ getItem: () => null, setItem: (k, v) => void written.push([k, v]) }));
    store.setTheme("dark");
    expect(written).toEqual([["kalvory_theme_mode", "dark"]]);
  });
});

describe("saving before the settings arrived", () => {
  it("is refused with the failure text and a reason, and the defaults stay unsent", async () => {
    const { store } = storeWith();
    const ok = await store.updateSettings({ ...store.getState().settings, language: "zh-CN" });
    expect(ok).toBe(false);
    expect(store.getState().toast).toBe(`${textTables.en.toastSaveSettingsFailed}: the settings have not been read from the hub yet`);
  });

  // The language switch shows at once, before any save could go out: the refusal speaks it.
  it.each([
    ["zh-CN", "保存设置失败: 尚未从后台读取设置"],
    ["zh-TW", "儲存設定失敗: 尚未從後台讀取設定"],
  ])("is told in %s", async (lang, text) => {
    const backend = createBackend({
      location: { protocol: "http:", host: "127.0.0.1:9", hash: `#token=${"ab".repeat(32)}` },
      fetch: async () => ({ status: 404, text: async () => JSON.stringify({ error: "not here" }) }),
      setTimeout: () => 0,
    });
    const store = createShellStore({ backend, storage: () => null, tables: textTables, setTimeout: () => 0, clearTimeout: () => {} });
    store.selectLanguage(lang);
    await Promise.resolve();
    expect(store.getState().toast).toBe(text);
  });
});

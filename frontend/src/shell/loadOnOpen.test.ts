import { describe, expect, it } from "vitest";
import type { ComponentType, ReactElement } from "react";
import { loadOnOpen } from "./loadOnOpen";

function Panel() {
  return null;
}

// A loader whose answers are given in order: a component, or an error to reject with.
function loader(answers: (ComponentType<object> | Error)[]) {
  const calls = { count: 0 };
  const load = async () => {
    const answer = answers[Math.min(calls.count++, answers.length - 1)];
    if (answer instanceof Error) throw answer;
    return answer;
  };
  return { load, calls };
}

// What drawing the component does: "element" of the loaded component, "suspends" (throws a
// promise, awaited here as React would) or the message of the error it throws.
async function draw(component: ComponentType<object>): Promise<string> {
  try {
    const element = (component as (props: object) => ReactElement)({});
    return element.type === Panel ? "element" : "something else";
  } catch (thrown) {
    if (!(thrown instanceof Promise)) return (thrown as Error).message;
    await thrown;
    return "suspends";
  }
}

describe("a component loaded when first opened", () => {
  it.each([
    ["loads once and then draws at once", [Panel], ["suspends", "element", "element"], 1],
    ["shows a failed load once, then loads again", [new Error("chunk missing"), Panel], ["suspends", "chunk missing", "suspends", "element"], 2],
    ["fails again when the second load fails too", [new Error("a"), new Error("b")], ["suspends", "a", "suspends", "b"], 2],
  ] as const)("%s", async (_name, answers, expected, loads) => {
    const { load, calls } = loader([...answers]);
    const component = loadOnOpen(load);
    const seen: string[] = [];
    for (let i = 0; i < expected.length; i++) seen.push(await draw(component));
    expect(seen).toEqual(expected);
    expect(calls.count).toBe(loads);
  });

  it("preloads so that the first drawing shows the component, and a failed preload is retried", async () => {
    const { load, calls } = loader([new Error("offline"), Panel]);
    const component = loadOnOpen(load);
    await expect(component.preload()).rejects.toThrow("offline");
    await expect(component.preload()).resolves.toBeUndefined();
    expect(await draw(component)).toBe("element");
    expect(calls.count).toBe(2);
  });
});

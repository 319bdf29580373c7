import { describe, expect, it } from "vitest";
import { serialQueue } from "./serialQueue";

describe("serialQueue", () => {
  it("starts each job only after the one before settled, failures included", async () => {
    const enqueue = serialQueue();
    const log: string[] = [];
    let release!: () => void;
    const first = enqueue(
      () =>
        new Promise<string>((resolve) => {
          log.push("start 1");
          release = () => resolve("one");
        }),
    );
    const second = enqueue(async () => {
      log.push("start 2");
      throw new Error("refused");
    });
    const third = enqueue(async () => {
      log.push("start 3");
      return "three";
    });
    await Promise.resolve();
    expect(log).toEqual(["start 1"]);
    release();
    await expect(first).resolves.toBe("one");
    await expect(second).rejects.toThrow("refused");
    await expect(third).resolves.toBe("three");
    expect(log).toEqual(["start 1", "start 2", "start 3"]);
  });
});

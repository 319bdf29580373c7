// Runs the C++ build's `packbits` program (the back end's picture code) for the round-trip test:
// KH_PACKBITS_TOOL when set, else the default build folder.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const toolPath = process.env.KH_PACKBITS_TOOL ?? resolve(here, "../../../build/tests/packbits");
// Named explicitly by the test run: a missing program then fails instead of skipping.
export const toolRequired = Boolean(process.env.KH_PACKBITS_TOOL);
export const toolPresent = existsSync(toolPath);

export function runTool(args, input) {
  return new Uint8Array(execFileSync(toolPath, args, { input, maxBuffer: 1 << 22 }));
}

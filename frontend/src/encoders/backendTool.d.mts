export const toolPath: string;
export const toolRequired: boolean;
export const toolPresent: boolean;
export function runTool(args: string[], input: Uint8Array): Uint8Array;

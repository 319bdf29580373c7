export * from "./pixels";
export * from "./text";
export * from "./card";
export * from "./avatar";
export * from "./fonts";

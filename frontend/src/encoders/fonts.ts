// Font lists of the clock pictures. The first families are the designers' choices; the Noto
// families are what a Linux desktop has for Chinese and emoji, ahead of the generic fallback.
const NOTO = `"Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Color Emoji"`;

export const CARD_SANS = `"PingFang SC", "Hiragino Sans GB", "Apple Color Emoji", ${NOTO}, sans-serif`;
export const CARD_MONO = `"SFMono-Regular", ui-monospace, Menlo, "Noto Sans Mono CJK SC", ${NOTO}, monospace`;
export const CARD_FOOTER = `"SFMono-Regular", "PingFang SC", "PingFang TC", "Noto Sans Mono CJK SC", ${NOTO}, monospace`;

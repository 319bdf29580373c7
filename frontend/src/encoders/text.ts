// Text helpers of the clock pictures. A "character" is a code point, so a cut or the "…" rule
// never splits an emoji's surrogate pair.

export function codePoints(text: string): string[] {
  return Array.from(text);
}

export function cutChars(text: string, max: number): string {
  const chars = codePoints(text);
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

export interface Measurer {
  measureText(text: string): { width: number };
}

// Breaks text into at most `maxLines` lines no wider than `maxWidth` in the measurer's current
// font; a line that is cut short because the room ran out ends in "…".
export function wrapLines(ctx: Measurer, text: string, maxWidth: number, maxLines: number): string[] {
  const lines: string[] = [];
  const width = (s: string) => ctx.measureText(s).width;
  const paragraphs = text.replace(/\r\n/g, "\n").split("\n");
  for (const paragraph of paragraphs) {
    if (lines.length >= maxLines) break;
    if (paragraph === "") {
      lines.push("");
      continue;
    }
    let current = "";
    for (const ch of codePoints(paragraph)) {
      if (current !== "" && width(current + ch) > maxWidth) {
        lines.push(current);
        if (lines.length >= maxLines) {
          current = "";
          break;
        }
        current = ch;
      } else {
        current += ch;
      }
    }
    if (current !== "" && lines.length < maxLines) lines.push(current);
  }
  if (maxLines > 0 && lines.length === maxLines) {
    const last = lines[maxLines - 1];
    if (width(last) > maxWidth - 12) {
      const chars = codePoints(last);
      lines[maxLines - 1] = chars.slice(0, Math.max(1, chars.length - 2)).join("") + "…";
    }
  }
  return lines;
}

// The mind map the recorder panel draws: a two-level tree read from a Markdown outline, laid out
// on a 760-unit canvas.
export interface MindBranch {
  title: string;
  leaves: string[];
}

export interface MindTree {
  root: string;
  branches: MindBranch[];
}

export function readOutline(outline: string, fallbackRoot: string): MindTree {
  let root = fallbackRoot;
  const branches: MindBranch[] = [];
  let current: MindBranch | null = null;
  for (const raw of outline.split("\n")) {
    const line = raw.trim();
    if (!line || line.startsWith("```")) continue;
    if (line.startsWith("# ")) {
      const rest = line.slice(2).trim();
      if (rest) root = rest;
    } else if (line.startsWith("## ")) {
      current = { title: line.slice(3).trim(), leaves: [] };
      branches.push(current);
    } else if (line.startsWith("### ") || line.startsWith("- ") || line.startsWith("* ")) {
      const leaf = line.slice(line.startsWith("### ") ? 4 : 2).trim();
      if (!current) {
        current = { title: "Key Points", leaves: [] };
        branches.push(current);
      }
      current.leaves.push(leaf);
    }
  }
  if (branches.length === 0) branches.push({ title: "Summary", leaves: ["No structured branches yet"] });
  return { root, branches };
}

export interface PlacedBranch extends MindBranch {
  y: number;
  leafYs: number[];
}

export interface MindLayout {
  width: number;
  height: number;
  rootY: number;
  branches: PlacedBranch[];
}

export function layoutMindMap(tree: MindTree): MindLayout {
  let top = 24;
  const branches: PlacedBranch[] = tree.branches.map((b) => {
    const block = Math.max(1, b.leaves.length) * 32;
    const placed = { ...b, y: top + block / 2, leafYs: b.leaves.map((_, i) => top + i * 32 + 16) };
    top += block + 18;
    return placed;
  });
  const height = Math.max(180, top + 12);
  return { width: 760, height, rootY: height / 2, branches };
}

// Whole code points; a longer text keeps n - 1 of them and "…".
export function cutText(text: string, n: number): string {
  const chars = Array.from(text);
  return chars.length > n ? chars.slice(0, n - 1).join("") + "…" : text;
}

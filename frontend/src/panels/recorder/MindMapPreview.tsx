// The mind map of a note drawn as SVG with DOM calls (no markup strings), with its Mermaid text
// for copying and an SVG export.
import { useEffect, useRef } from "react";
import { cutText, layoutMindMap, readOutline } from "./mindmap";

const SVG_NS = "http://www.w3.org/2000/svg";
const FONT = "Inter, -apple-system, sans-serif";

function el(name: string, attrs: Record<string, string | number>, text?: string): SVGElement {
  const node = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

export function drawMindMap(svg: SVGSVGElement, outline: string, fallbackRoot: string) {
  const layout = layoutMindMap(readOutline(outline, fallbackRoot));
  const tree = readOutline(outline, fallbackRoot);
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  svg.setAttribute("xmlns", SVG_NS);
  svg.setAttribute("width", String(layout.width));
  svg.setAttribute("height", String(layout.height));
  svg.setAttribute("viewBox", `0 0 ${layout.width} ${layout.height}`);
  const y = layout.rootY;
  svg.appendChild(el("rect", { x: 0, y: 0, width: layout.width, height: layout.height, fill: "#101216" }));
  for (const b of layout.branches) {
    svg.appendChild(
      el("path", {
        d: `M 176 ${y} C 218 ${y}, 218 ${b.y}, 260 ${b.y}`,
        fill: "none",
        stroke: "#FF5500",
        "stroke-width": 2,
        opacity: 0.85,
      }),
    );
    b.leaves.forEach((leaf, i) => {
      const ly = b.leafYs[i];
      svg.appendChild(el("path", { d: `M 432 ${b.y} C 462 ${b.y}, 462 ${ly}, 490 ${ly}`, fill: "none", stroke: "#475569", "stroke-width": 1.5 }));
      svg.appendChild(el("rect", { x: 490, y: ly - 12, width: 254, height: 24, rx: 6, fill: "#181c24", stroke: "#2f3644" }));
      svg.appendChild(el("text", { x: 500, y: ly + 4, fill: "#e2e8f0", "font-size": 11.5, "font-family": FONT }, cutText(leaf, 26)));
    });
    svg.appendChild(
      el("rect", { x: 260, y: b.y - 14, width: 172, height: 28, rx: 7, fill: "#1d222d", stroke: "#ff5500", "stroke-opacity": 0.7 }),
    );
    svg.appendChild(
      el("text", { x: 270, y: b.y + 4, fill: "#f8fafc", "font-size": 12, "font-weight": 600, "font-family": FONT }, cutText(b.title, 16)),
    );
  }
  svg.appendChild(el("rect", { x: 16, y: y - 18, width: 160, height: 36, rx: 10, fill: "#FF5500" }));
  svg.appendChild(
    el(
      "text",
      { x: 96, y: y + 5, "text-anchor": "middle", fill: "#0b0d11", "font-size": 13, "font-weight": 700, "font-family": FONT },
      cutText(tree.root, 14),
    ),
  );
}

export function MindMapPreview(props: {
  outline: string;
  mermaid: string;
  filename: string;
  isZh: boolean;
  onExportSvg(svgText: string): void;
}) {
  const ref = useRef<SVGSVGElement>(null);
  useEffect(() => {
    if (ref.current) drawMindMap(ref.current, props.outline, props.filename);
  }, [props.outline, props.filename]);
  const zh = props.isZh;
  return (
    <div className="stack mindmap-card" data-testid="mindmap">
      <div className="row-between wrap">
        <strong>{zh ? "🧠 思维导图预览（零依赖 SVG + Mermaid）" : "🧠 Mindmap Preview (SVG + Mermaid)"}</strong>
        <div className="button-row">
          <button type="button" className="btn ghost" onClick={() => void navigator.clipboard?.writeText(props.mermaid).catch(() => undefined)}>
            {zh ? "复制 Mermaid" : "Copy Mermaid"}
          </button>
          <button
            type="button"
            className="btn ghost"
            data-testid="export-svg"
            onClick={() => {
              if (ref.current) props.onExportSvg(new XMLSerializer().serializeToString(ref.current));
            }}
          >
            {zh ? "导出 SVG 导图" : "Export SVG"}
          </button>
        </div>
      </div>
      <div className="mindmap-frame">
        <svg ref={ref} className="mindmap-svg" />
      </div>
    </div>
  );
}

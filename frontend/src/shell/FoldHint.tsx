// The hint beside a fold's title: what a click on the summary will do. Both texts are in the
// page and the style shows the one that fits the fold's state, so no fold needs state of its own.
import type { TextTable } from "../texts";

export function FoldHint({ t, small = false }: { t: TextTable; small?: boolean }) {
  const Tag = small ? "small" : "span";
  const size = small ? "" : " small";
  return (
    <>
      <Tag className={`muted${size} fold-hint-closed`}>{t.clickToExpand}</Tag>
      <Tag className={`muted${size} fold-hint-open`}>{t.clickToCollapse}</Tag>
    </>
  );
}

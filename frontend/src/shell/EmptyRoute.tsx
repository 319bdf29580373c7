import type { ViewProps } from "./viewProps";
import { ownText } from "./ownText";

// A route whose view is not there yet: its title and a written empty state.
export function EmptyRoute({ title, lang }: { title: string; lang: ViewProps["lang"] }) {
  return (
    <section className="view empty-route" data-testid="empty-route">
      <div className="card empty-state">
        <h2>{title}</h2>
        <p className="muted">
          {ownText(lang, {
            en: "Nothing to show here yet. This page arrives with a later update of the hub.",
            zh: "这里暂时还没有内容，此页面将在之后的版本中提供。",
          })}
        </p>
      </div>
    </section>
  );
}

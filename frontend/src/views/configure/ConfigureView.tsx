import type { ViewProps } from "../../shell/viewProps";
import { ConfigEditor } from "./ConfigEditor";

export function ConfigureView(props: ViewProps) {
  return (
    <section className="view" data-testid="configure-view">
      <ConfigEditor {...props} scope="hardware-only" />
    </section>
  );
}

import { Component, type ReactNode } from "react";

interface Props {
  title: string;
  body: string;
  resetKey: string;
  children: ReactNode;
}

// A view that throws while drawing shows an error card; the frame around it stays usable, and
// moving to another view (a new reset key) tries again.
export class ErrorBoundary extends Component<Props, { error: Error | null; key: string }> {
  state = { error: null as Error | null, key: this.props.resetKey };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  static getDerivedStateFromProps(props: Props, state: { error: Error | null; key: string }) {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }

  componentDidCatch(error: Error) {
    console.warn("a view failed to draw", error);
  }

  render() {
    if (this.state.error) {
      return (
        <div className="card error-card" role="alert" data-testid="view-error">
          <h3>{this.props.title}</h3>
          <p>{this.props.body}</p>
          <p className="muted mono long-text">{this.state.error.message}</p>
        </div>
      );
    }
    return this.props.children;
  }
}

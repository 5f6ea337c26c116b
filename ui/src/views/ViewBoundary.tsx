import { Component, type ReactNode } from "react";

interface Props {
  children: ReactNode;
  // New data to show: try the children again.
  resetKey: unknown;
}

// A part of the tracker that fails to render gives way to one line instead of
// taking the whole window down with it; the header and Sign out stay usable.
export default class ViewBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidUpdate(prev: Props) {
    if (this.state.failed && prev.resetKey !== this.props.resetKey) this.setState({ failed: false });
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <p className="text-xs text-slate-500 text-center py-2" role="alert">
        Something went wrong showing this view.
      </p>
    );
  }
}

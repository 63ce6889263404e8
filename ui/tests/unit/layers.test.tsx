// @vitest-environment jsdom
import { act, useRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { onModalOpen, useLayer, useModalLayer } from "../../src/components/ui/layers";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const render = (node: React.ReactNode) => act(() => root.render(node));

function Dialog({ open }: { open: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useModalLayer(open, ref, () => {});
  return open ? <div ref={ref} /> : null;
}

function MenuLayer({ open }: { open: boolean }) {
  useLayer(open, () => {});
  return null;
}

describe("onModalOpen", () => {
  it("is told of each modal layer that opens, not of menus, and no more once it stops listening", () => {
    const fn = vi.fn();
    const stop = onModalOpen(fn);
    render(<Dialog open={false} />);
    expect(fn).not.toHaveBeenCalled();
    render(<MenuLayer open />);
    expect(fn).not.toHaveBeenCalled();
    render(<Dialog open />);
    expect(fn).toHaveBeenCalledTimes(1);
    render(<Dialog open={false} />);
    render(<Dialog open />);
    expect(fn).toHaveBeenCalledTimes(2);
    render(<Dialog open={false} />);
    stop();
    render(<Dialog open />);
    expect(fn).toHaveBeenCalledTimes(2);
  });
});

// @vitest-environment jsdom
import { useRef } from "react";
import { describe, expect, it, vi } from "vitest";
import { onModalOpen, useLayer, useModalLayer } from "../../src/components/ui/layers";
import { reactRoot } from "./react-root";

const { render } = reactRoot();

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

// Platform operations on the calling window. Failures are not reported to the user.
import { invoke } from "./bridge";

export const appWindow = {
  hide: () => invoke("plugin:window|hide"),
  minimize: () => invoke("plugin:window|minimize"),
  setShadow: (value: boolean) => invoke("plugin:window|set_shadow", { value }),
  startDragging: () => invoke("plugin:window|start_dragging"),
};

export const appVersion = () => invoke<string>("plugin:app|version");

export const DRAG_REGION_ATTRIBUTE = "data-qm-drag-region";

/**
 * A primary-button press on an element marked as drag region (and not on a control inside it)
 * starts moving the window. Returns the function that removes the handler.
 */
export function installDragRegions(doc: Document = document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest(`[${DRAG_REGION_ATTRIBUTE}]`);
    if (!region) return;
    const control = e.target.closest("button, a, input, textarea, select, [role='button'], [role='menu']");
    if (control && region.contains(control)) return;
    e.preventDefault();
    appWindow.startDragging().catch(() => {});
  };
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}

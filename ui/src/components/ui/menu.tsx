import { IconCircleCheckFilled } from "@tabler/icons-react";
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { cn } from "../../lib/cn";

export interface MenuTriggerProps {
  open: boolean;
  onClick: () => void;
  "aria-haspopup": "menu";
  "aria-expanded": boolean;
}

export interface MenuProps {
  /** Draws the element that opens and closes the menu. */
  trigger: (props: MenuTriggerProps) => ReactNode;
  /** The menu's contents; `close` shuts it. */
  children: (close: () => void) => ReactNode;
  /** Under the trigger (default) or over it. */
  side?: "bottom" | "top";
  /** Which edge of the trigger the menu lines up with. */
  align?: "start" | "end";
  /** Fixed width in px; without it the menu is at least as wide as the trigger. */
  width?: number;
  className?: string;
  wrapperClassName?: string;
  /**
   * Draws the menu over the whole document, beside its trigger, so that no scrolling or clipping parent
   * cuts it; it opens on the other side when the window has no room on the chosen one.
   */
  portal?: boolean;
}

const GAP = 4;

/** Where a portal menu lies, from its trigger's box and its own height. */
function portalStyle(
  anchor: DOMRect,
  height: number,
  side: "bottom" | "top",
  align: "start" | "end",
  width: number | undefined,
): CSSProperties {
  const below = anchor.bottom + GAP;
  const above = anchor.top - GAP - height;
  const roomBelow = below + height <= window.innerHeight;
  const roomAbove = above >= 0;
  const up = side === "top" ? roomAbove || !roomBelow : !roomBelow && roomAbove;
  const style: CSSProperties = { position: "fixed", top: up ? Math.max(0, above) : below };
  if (align === "start") style.left = anchor.left;
  else style.right = window.innerWidth - anchor.right;
  if (width !== undefined) style.width = width;
  else style.minWidth = anchor.width;
  return style;
}

/** A menu that opens under (or over) its trigger; outside clicks and Escape close it. */
export function Menu({
  trigger,
  children,
  side = "bottom",
  align = "start",
  width,
  className,
  wrapperClassName,
  portal = false,
}: MenuProps) {
  const [open, setOpen] = useState(false);
  const wrapper = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [placed, setPlaced] = useState<CSSProperties | null>(null);

  useLayoutEffect(() => {
    if (!open || !portal) {
      setPlaced(null);
      return;
    }
    const place = () => {
      if (!wrapper.current || !menu.current) return;
      setPlaced(
        portalStyle(wrapper.current.getBoundingClientRect(), menu.current.offsetHeight, side, align, width),
      );
    };
    place();
    // The menu follows its trigger when a parent scrolls.
    const onScroll = (e: Event) => {
      if (!(e.target instanceof Node && menu.current?.contains(e.target))) place();
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [open, portal, side, align, width]);

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (e: PointerEvent) => {
      if (!(e.target instanceof Node)) return;
      if (wrapper.current?.contains(e.target) || menu.current?.contains(e.target)) return;
      setOpen(false);
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open]);

  const style: CSSProperties = portal
    ? // Measured first, out of sight, then placed.
      (placed ?? { position: "fixed", top: 0, left: 0, visibility: "hidden", ...(width !== undefined ? { width } : {}) })
    : width !== undefined
      ? { width }
      : { minWidth: "100%" };
  const surface = open && (
    <div
      ref={menu}
      role="menu"
      style={style}
      className={cn(
        "flat-card p-1.5 text-[13px] text-popover-foreground shadow-lg",
        "bg-popover/95 dark:bg-popover/95",
        portal ? "z-[200]" : "absolute z-50",
        !portal && (side === "bottom" ? "top-full mt-1" : "bottom-full mb-1"),
        !portal && (align === "start" ? "left-0" : "right-0"),
        className,
      )}
    >
      {children(() => setOpen(false))}
    </div>
  );
  return (
    <div ref={wrapper} className={cn("relative", wrapperClassName)}>
      {trigger({ open, onClick: () => setOpen((o) => !o), "aria-haspopup": "menu", "aria-expanded": open })}
      {portal && surface ? createPortal(surface, document.body) : surface}
    </div>
  );
}

export interface Choice<V> {
  value: V;
  label: string;
  /** A second, muted line. */
  description?: string;
}

export interface ChoiceMenuProps<V> extends Omit<MenuProps, "children"> {
  choices: ReadonlyArray<Choice<V>>;
  value: V;
  onChoose: (value: V) => void;
}

/** A menu of choices; the current one carries a filled check mark. */
export function ChoiceMenu<V>({ choices, value, onChoose, ...menu }: ChoiceMenuProps<V>) {
  return (
    <Menu {...menu}>
      {(close) =>
        choices.map((choice, index) => {
          const current = Object.is(choice.value, value);
          return (
            <button
              key={index}
              type="button"
              role="menuitemradio"
              aria-checked={current}
              className="flex w-full cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] hover:bg-accent hover:text-accent-foreground"
              onClick={() => {
                close();
                onChoose(choice.value);
              }}
            >
              <span className="min-w-0 flex-1">
                <span className="block truncate">{choice.label}</span>
                {choice.description !== undefined && (
                  <span className="block truncate text-[11px] text-muted-foreground">{choice.description}</span>
                )}
              </span>
              <span className="flex h-3.5 w-3.5 items-center justify-center">
                {current && <IconCircleCheckFilled size={14} className="text-primary" aria-hidden />}
              </span>
            </button>
          );
        })
      }
    </Menu>
  );
}

import { IconCircleCheckFilled } from "@tabler/icons-react";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { cn } from "../../lib/cn";
import { LAYER_ROOT_ATTRIBUTE, useLayer } from "./layers";

export interface MenuTriggerProps {
  open: boolean;
  onClick: () => void;
  "aria-haspopup": "menu";
  "aria-expanded": boolean;
}

export interface MenuProps {
  /** Draws the element that opens and closes the menu. */
  trigger: (props: MenuTriggerProps) => ReactNode;
  /** The menu's contents; `close` shuts it and gives the focus back to the trigger. */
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
   * Draws the menu over the whole document (or over the dialog it is in), beside its trigger, so that no
   * scrolling or clipping parent cuts it; it opens on the other side when the window has no room on the
   * chosen one.
   */
  portal?: boolean;
}

const GAP = 4;
/** The least distance between a menu and the window's edges. */
const MENU_MARGIN = 8;

const ITEM = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

/** Where a portal menu lies, from its trigger's box and its own height: always inside the window. */
function portalStyle(
  anchor: DOMRect,
  height: number,
  side: "bottom" | "top",
  align: "start" | "end",
  width: number | undefined,
): CSSProperties {
  const roomBelow = window.innerHeight - anchor.bottom - GAP - MENU_MARGIN;
  const roomAbove = anchor.top - GAP - MENU_MARGIN;
  const fitsBelow = height <= roomBelow;
  const fitsAbove = height <= roomAbove;
  const up =
    side === "top"
      ? fitsAbove || (!fitsBelow && roomAbove > roomBelow)
      : !fitsBelow && (fitsAbove || roomAbove > roomBelow);
  const room = Math.max(0, up ? roomAbove : roomBelow);
  const shown = Math.min(height, room);
  const style: CSSProperties = { position: "fixed", top: up ? anchor.top - GAP - shown : anchor.bottom + GAP, maxHeight: room };
  let maxWidth: number;
  if (align === "start") {
    const left = Math.max(MENU_MARGIN, Math.min(anchor.left, window.innerWidth - MENU_MARGIN - (width ?? anchor.width)));
    style.left = left;
    maxWidth = window.innerWidth - left - MENU_MARGIN;
  } else {
    const right = Math.max(MENU_MARGIN, window.innerWidth - anchor.right);
    style.right = right;
    maxWidth = window.innerWidth - right - MENU_MARGIN;
  }
  style.maxWidth = Math.max(0, maxWidth);
  if (width !== undefined) style.width = width;
  else style.minWidth = Math.min(anchor.width, maxWidth);
  return style;
}

/** The bounds of a menu drawn in place beside its trigger. */
function inPlaceBounds(anchor: DOMRect, side: "bottom" | "top", align: "start" | "end"): CSSProperties {
  const room = side === "top" ? anchor.top - GAP - MENU_MARGIN : window.innerHeight - anchor.bottom - GAP - MENU_MARGIN;
  const across = align === "start" ? window.innerWidth - anchor.left - MENU_MARGIN : anchor.right - MENU_MARGIN;
  return { maxHeight: Math.max(0, room), maxWidth: Math.max(0, across) };
}

const items = (menu: HTMLElement | null) =>
  menu ? [...menu.querySelectorAll<HTMLElement>(ITEM)].filter((el) => !(el as HTMLButtonElement).disabled) : [];

/**
 * A menu that opens under (or over) its trigger and takes the focus: Up, Down, Home and End move between
 * its items, Enter or Space chooses, Escape and Tab close it; outside presses close it too.
 */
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
  const [bounds, setBounds] = useState<CSSProperties | null>(null);
  const focused = useRef(false);

  const triggerElement = () => wrapper.current?.querySelector<HTMLElement>('[aria-haspopup="menu"]') ?? null;

  /** Closes the menu and gives the focus back to its trigger. */
  const close = useCallback(() => {
    setOpen(false);
    triggerElement()?.focus({ preventScroll: true });
  }, []);

  useLayer(open, close);

  useLayoutEffect(() => {
    focused.current = false;
    if (!open) {
      setPlaced(null);
      setBounds(null);
      return;
    }
    const place = () => {
      if (!wrapper.current || !menu.current) return;
      const anchor = wrapper.current.getBoundingClientRect();
      if (portal) {
        const height = Math.max(menu.current.offsetHeight, menu.current.scrollHeight);
        setPlaced(portalStyle(anchor, height, side, align, width));
      } else {
        setBounds(inPlaceBounds(anchor, side, align));
      }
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

  // Once it is placed, the menu takes the focus: on its current choice, else on its first item.
  useLayoutEffect(() => {
    if (!open || focused.current || (portal && !placed)) return;
    const list = items(menu.current);
    const target = list.find((el) => el.getAttribute("aria-checked") === "true") ?? list[0];
    if (target) {
      focused.current = true;
      target.focus({ preventScroll: false });
    }
  }, [open, portal, placed]);

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (e: PointerEvent) => {
      if (!(e.target instanceof Node)) return;
      if (wrapper.current?.contains(e.target) || menu.current?.contains(e.target)) return;
      setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => document.removeEventListener("pointerdown", onPointerDown, true);
  }, [open]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Tab") {
      // The focus goes on from the trigger.
      close();
      return;
    }
    const list = items(menu.current);
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement as HTMLElement);
    let next: number;
    if (e.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % list.length;
    else if (e.key === "ArrowUp") next = at < 0 ? list.length - 1 : (at - 1 + list.length) % list.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = list.length - 1;
    else return;
    e.preventDefault();
    list[next]!.focus();
  };

  // A portal menu inside a dialog is drawn in the dialog, which keeps it reachable and inside its layer.
  const container = (portal && wrapper.current?.closest<HTMLElement>(`[${LAYER_ROOT_ATTRIBUTE}]`)) || document.body;

  const style: CSSProperties = portal
    ? // Measured first, out of sight, then placed.
      (placed ?? { position: "fixed", top: 0, left: 0, visibility: "hidden", ...(width !== undefined ? { width } : {}) })
    : { ...(width !== undefined ? { width } : { minWidth: "100%" }), ...bounds };
  const surface = open && (
    <div
      ref={menu}
      role="menu"
      style={style}
      onKeyDown={onKeyDown}
      className={cn(
        "flat-card overflow-y-auto overscroll-contain p-1.5 text-[13px] text-popover-foreground shadow-lg",
        "bg-popover/95 dark:bg-popover/95",
        portal ? "z-[200]" : "absolute z-50",
        !portal && (side === "bottom" ? "top-full mt-1" : "bottom-full mb-1"),
        !portal && (align === "start" ? "left-0" : "right-0"),
        className,
      )}
    >
      {children(close)}
    </div>
  );
  return (
    <div ref={wrapper} className={cn("relative", wrapperClassName)}>
      {trigger({ open, onClick: () => setOpen((o) => !o), "aria-haspopup": "menu", "aria-expanded": open })}
      {portal && surface ? createPortal(surface, container) : surface}
    </div>
  );
}

/** The look of a menu's item; keyboard focus shows as the hover tint. */
export const menuItemClass =
  "flex w-full min-w-0 cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] outline-none " +
  "hover:bg-accent hover:text-accent-foreground focus-visible:bg-accent focus-visible:text-accent-foreground";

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

/** A menu of choices; the current one carries a filled check mark. Long labels are cut, whole in a title. */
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
              tabIndex={-1}
              title={choice.description === undefined ? choice.label : `${choice.label}\n${choice.description}`}
              className={menuItemClass}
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
              <span className="flex h-3.5 w-3.5 shrink-0 items-center justify-center">
                {current && <IconCircleCheckFilled size={14} className="text-primary" aria-hidden />}
              </span>
            </button>
          );
        })
      }
    </Menu>
  );
}

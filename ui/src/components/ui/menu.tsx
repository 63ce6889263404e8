import { IconCircleCheckFilled } from "@tabler/icons-react";
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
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
}

/** A menu that opens under (or over) its trigger; outside clicks and Escape close it. */
export function Menu({ trigger, children, side = "bottom", align = "start", width, className, wrapperClassName }: MenuProps) {
  const [open, setOpen] = useState(false);
  const wrapper = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (e: PointerEvent) => {
      if (wrapper.current && e.target instanceof Node && !wrapper.current.contains(e.target)) setOpen(false);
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

  const style: CSSProperties = width !== undefined ? { width } : { minWidth: "100%" };
  return (
    <div ref={wrapper} className={cn("relative", wrapperClassName)}>
      {trigger({ open, onClick: () => setOpen((o) => !o), "aria-haspopup": "menu", "aria-expanded": open })}
      {open && (
        <div
          role="menu"
          style={style}
          className={cn(
            "flat-card absolute z-50 p-1.5 text-[13px] text-popover-foreground shadow-lg",
            "bg-popover/95 dark:bg-popover/95",
            side === "bottom" ? "top-full mt-1" : "bottom-full mb-1",
            align === "start" ? "left-0" : "right-0",
            className,
          )}
        >
          {children(() => setOpen(false))}
        </div>
      )}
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

import { forwardRef, type InputHTMLAttributes } from "react";
import { cn } from "../../lib/cn";

export type InputVariant = "default" | "ghost";

const variants: Record<InputVariant, string> = {
  default: "h-9 rounded-md border border-input bg-transparent px-3 focus-visible:ring-2 focus-visible:ring-ring/40",
  ghost: "h-9 border-0 bg-transparent px-0 focus-visible:ring-0",
};

/**
 * The ring of a frame around a ghost field (a search row, a card): the field has no border of its own, so
 * its frame shows the focus, as other controls do.
 */
export const GHOST_FIELD_FRAME = "has-[input:focus-visible]:ring-2 has-[input:focus-visible]:ring-ring/50";

export interface InputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type"> {
  variant?: InputVariant;
}

/** One-line text field. */
export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { variant = "default", className, ...rest },
  ref,
) {
  return (
    <input
      ref={ref}
      type="text"
      spellCheck={false}
      className={cn(
        "w-full min-w-0 text-sm text-foreground outline-none placeholder:text-muted-foreground",
        "disabled:cursor-not-allowed disabled:opacity-50",
        variants[variant],
        className,
      )}
      {...rest}
    />
  );
});

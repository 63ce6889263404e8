import { IconSearch, IconX } from "@tabler/icons-react";
import { useRef, type Ref } from "react";
import { cn } from "../../lib/cn";
import { useT } from "../../lib/i18n";
import { GHOST_FIELD_FRAME, Input } from "./input";

/**
 * A search row: an icon, a ghost field and, while there is text, a button that empties it. The button goes
 * away with the text, so the focus goes back to the field rather than falling to the page.
 */
export function SearchField({
  value,
  onChange,
  placeholder,
  className,
  testId,
  inputRef,
}: {
  value: string;
  onChange: (v: string) => void;
  placeholder: string;
  className?: string;
  testId: string;
  inputRef?: Ref<HTMLInputElement>;
}) {
  const { t } = useT();
  const field = useRef<HTMLInputElement | null>(null);
  const setField = (el: HTMLInputElement | null) => {
    field.current = el;
    if (typeof inputRef === "function") inputRef(el);
    else if (inputRef) inputRef.current = el;
  };
  return (
    <div className={cn("flex h-10 items-center gap-2 px-3", GHOST_FIELD_FRAME, className)}>
      <IconSearch size={14} className="shrink-0 text-muted-foreground" aria-hidden />
      <Input
        ref={setField}
        variant="ghost"
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        className="h-8 text-[13px]"
        data-testid={testId}
      />
      {value !== "" && (
        <button
          type="button"
          aria-label={t("common.clearSearch")}
          onClick={() => {
            onChange("");
            field.current?.focus();
          }}
          className="flex h-6 w-6 shrink-0 cursor-default items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground"
        >
          <IconX size={13} aria-hidden />
        </button>
      )}
    </div>
  );
}

import { IconChevronDown } from "@tabler/icons-react";
import { m } from "motion/react";
import { createContext, useContext, useId, useRef, type KeyboardEvent, type ReactNode } from "react";
import { Button } from "../../components/ui/button";
import { useFocusThroughBusy } from "../../components/ui/layers";
import { ChoiceMenu, type Choice } from "../../components/ui/menu";
import { cn } from "../../lib/cn";
import { useT } from "../../lib/i18n";

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section>
      <h3 className="border-b border-border/50 pb-1.5 text-[11px] font-semibold tracking-wider text-muted-foreground/60 uppercase">
        {title}
      </h3>
      <div>{children}</div>
    </section>
  );
}

/** The ids of a row's label and description: its control is named and described by them. */
interface RowIds {
  labelId: string;
  descriptionId: string | undefined;
}
const RowContext = createContext<RowIds | null>(null);

export function SettingsRow({
  label,
  description,
  children,
  testId,
}: {
  label: string;
  description?: string;
  children: ReactNode;
  testId?: string;
}) {
  const id = useId();
  const hasDescription = description !== undefined && description !== "";
  const ids: RowIds = { labelId: `${id}-label`, descriptionId: hasDescription ? `${id}-description` : undefined };
  return (
    <div className="flex items-center justify-between gap-4 py-2.5" data-testid={testId}>
      <div className="min-w-0">
        <div id={ids.labelId} className="text-[13px]">
          {label}
        </div>
        {hasDescription && (
          <div id={ids.descriptionId} className="text-[11px] text-muted-foreground">
            {description}
          </div>
        )}
      </div>
      <div className="flex w-44 shrink-0 justify-end">
        <RowContext.Provider value={ids}>{children}</RowContext.Provider>
      </div>
    </div>
  );
}

/**
 * A picker: the current choice's label on a ghost button, the choices in a menu under it. In a row, its
 * name is the row's label followed by the choice shown.
 */
export function SelectButton<V>({
  choices,
  value,
  onChoose,
  disabled,
  testId,
}: {
  choices: ReadonlyArray<Choice<V>>;
  value: V;
  onChoose: (value: V) => void;
  disabled?: boolean;
  testId?: string;
}) {
  const current = choices.find((c) => Object.is(c.value, value));
  const label = current ? current.label : String(value);
  const button = useRef<HTMLButtonElement>(null);
  useFocusThroughBusy(button, disabled);
  const row = useContext(RowContext);
  const valueId = useId();
  return (
    <ChoiceMenu
      portal
      align="end"
      width={200}
      choices={choices}
      value={value}
      onChoose={onChoose}
      wrapperClassName="w-full"
      trigger={(props) => (
        <Button
          ref={button}
          variant="ghost"
          {...props}
          disabled={disabled}
          data-testid={testId}
          title={label}
          aria-labelledby={row ? `${row.labelId} ${valueId}` : undefined}
          aria-describedby={row?.descriptionId}
          className="h-8 w-full justify-between bg-muted/40 px-2.5 text-[13px] font-normal hover:bg-muted/60"
        >
          <span id={valueId} className="min-w-0 flex-1 truncate text-left">
            {label}
          </span>
          <IconChevronDown size={13} aria-hidden />
        </Button>
      )}
    />
  );
}

const SIDES = [false, true] as const;
const NEXT_KEYS = new Set(["ArrowRight", "ArrowDown"]);
const PREVIOUS_KEYS = new Set(["ArrowLeft", "ArrowUp"]);

/**
 * Off and On side by side, with a thumb under the current one; every click reports its side. A radio
 * group from the keyboard: one Tab stop (the current side), the arrow keys move to the other side and
 * report it, Space reports the side that has the focus.
 */
export function SegmentedSwitch({
  value,
  onChange,
  testId,
}: {
  value: boolean;
  onChange: (value: boolean) => void;
  testId?: string;
}) {
  const { t } = useT();
  const row = useContext(RowContext);
  const radios = useRef<Array<HTMLButtonElement | null>>([]);
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const step = NEXT_KEYS.has(e.key) ? 1 : PREVIOUS_KEYS.has(e.key) ? -1 : 0;
    if (step === 0 || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    const next = (index + step + SIDES.length) % SIDES.length;
    radios.current[next]?.focus();
    onChange(SIDES[next]!);
  };
  return (
    <div
      role="radiogroup"
      aria-labelledby={row?.labelId}
      aria-describedby={row?.descriptionId}
      data-testid={testId}
      data-value={String(value)}
      className="relative grid h-8 w-full grid-cols-2 rounded-md bg-muted/40 p-[3px]"
    >
      <m.span
        aria-hidden
        className="absolute top-[3px] bottom-[3px] left-[3px] w-[calc(50%-3px)] rounded-[5px] bg-background shadow-sm"
        initial={false}
        animate={{ x: value ? "100%" : "0%" }}
        transition={{ duration: 0.2, ease: "easeOut" }}
      />
      {SIDES.map((side, index) => (
        <button
          key={String(side)}
          ref={(el) => {
            radios.current[index] = el;
          }}
          type="button"
          role="radio"
          aria-checked={value === side}
          tabIndex={value === side ? 0 : -1}
          onClick={() => onChange(side)}
          onKeyDown={(e) => onKeyDown(e, index)}
          className={cn(
            "relative z-10 cursor-default rounded-[5px] text-[12px] transition-colors outline-none",
            "focus-visible:ring-2 focus-visible:ring-ring/50",
            value === side ? "font-medium text-foreground" : "text-muted-foreground hover:text-foreground",
          )}
        >
          {t(side ? "common.on" : "common.off")}
        </button>
      ))}
    </div>
  );
}

import { IconChevronDown } from "@tabler/icons-react";
import { m } from "motion/react";
import { useRef, type ReactNode } from "react";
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
  return (
    <div className="flex items-center justify-between gap-4 py-2.5" data-testid={testId}>
      <div className="min-w-0">
        <div className="text-[13px]">{label}</div>
        {description !== undefined && description !== "" && (
          <div className="text-[11px] text-muted-foreground">{description}</div>
        )}
      </div>
      <div className="flex w-44 shrink-0 justify-end">{children}</div>
    </div>
  );
}

/** A picker: the current choice's label on a ghost button, the choices in a menu under it. */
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
          className="h-8 w-full justify-between bg-muted/40 px-2.5 text-[13px] font-normal hover:bg-muted/60"
        >
          <span className="min-w-0 flex-1 truncate text-left">{label}</span>
          <IconChevronDown size={13} aria-hidden />
        </Button>
      )}
    />
  );
}

/** Off and On side by side, with a thumb under the current one; every click reports its side. */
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
  return (
    <div
      role="radiogroup"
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
      {[false, true].map((side) => (
        <button
          key={String(side)}
          type="button"
          role="radio"
          aria-checked={value === side}
          onClick={() => onChange(side)}
          className={cn(
            "relative z-10 cursor-default text-[12px] transition-colors",
            value === side ? "font-medium text-foreground" : "text-muted-foreground hover:text-foreground",
          )}
        >
          {t(side ? "common.on" : "common.off")}
        </button>
      ))}
    </div>
  );
}

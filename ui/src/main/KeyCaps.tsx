import { Fragment } from "react";

/** A wrapping row of key caps separated by "+". */
export function KeyCaps({ caps }: { caps: readonly string[] }) {
  return (
    <span className="flex flex-wrap items-center gap-1" data-testid="keycaps">
      {caps.map((cap, i) => (
        <Fragment key={i}>
          {i > 0 && <span className="text-[11px] font-bold text-muted-foreground/60">+</span>}
          <kbd className="rounded-md border border-border bg-muted px-1.5 py-0.5 font-mono text-[11px] leading-4 font-bold text-foreground">
            {cap}
          </kbd>
        </Fragment>
      ))}
    </span>
  );
}

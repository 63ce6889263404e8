import { IconHistory, IconTrash } from "@tabler/icons-react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { focusIfLost, useFocusThroughBusy } from "../../components/ui/layers";
import { SearchField } from "../../components/ui/search-field";
import { toast } from "../../components/ui/toast";
import { errorText, invoke, listen } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { localeFor, useT } from "../../lib/i18n";
import { formatEntryDate, formatEntryDuration, search } from "../format";

export interface HistoryEntry {
  id: number;
  text: string;
  durationSecs: number;
  createdAt: number;
}

// The list the page last knew; it outlives the page so that a page shown again starts from it.
let cache: HistoryEntry[] = [];

export const historyCache = {
  get: () => cache,
  reset: () => {
    cache = [];
  },
};

function entriesFrom(answer: unknown): HistoryEntry[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((e): e is Record<string, unknown> => e !== null && typeof e === "object")
    .map((e) => ({
      id: typeof e.id === "number" ? e.id : Number(e.id),
      text: typeof e.text === "string" ? e.text : "",
      durationSecs: typeof e.durationSecs === "number" ? e.durationSecs : 0,
      createdAt: typeof e.createdAt === "number" ? e.createdAt : 0,
    }));
}

export const ROW_ESTIMATE = 52;
export const OVERSCAN = 8;

const HistoryRow = memo(function HistoryRow({
  entry,
  busy,
  locale,
  onDelete,
}: {
  entry: HistoryEntry;
  busy: boolean;
  locale: string;
  onDelete: (id: number) => void;
}) {
  return (
    <div className="group flex items-start gap-3 px-4 py-3 hover:bg-accent/40" data-testid="history-row" data-entry-id={entry.id}>
      <div className="min-w-0 flex-1">
        <p className="text-[13px] break-words whitespace-pre-wrap [overflow-wrap:anywhere]">{entry.text}</p>
        <p className="mt-0.5 text-[11px] text-muted-foreground">
          {formatEntryDate(entry.createdAt, locale)}
          <span className="mx-1.5 text-muted-foreground/50">·</span>
          {formatEntryDuration(entry.durationSecs)}
        </p>
      </div>
      <button
        type="button"
        aria-label="Delete"
        disabled={busy}
        onClick={() => onDelete(entry.id)}
        className="flex h-6 w-6 shrink-0 cursor-default items-center justify-center rounded-md text-muted-foreground opacity-0 transition-opacity duration-150 group-hover:opacity-100 hover:text-destructive focus-visible:opacity-100 disabled:pointer-events-none disabled:opacity-0 group-hover:disabled:opacity-50"
      >
        <IconTrash size={14} aria-hidden />
      </button>
    </div>
  );
});

function VirtualList({
  entries,
  busy,
  locale,
  onDelete,
}: {
  entries: HistoryEntry[];
  busy: boolean;
  locale: string;
  onDelete: (id: number) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
    overscan: OVERSCAN,
    getItemKey: (i) => entries[i]!.id,
  });
  return (
    <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto" data-testid="history-list">
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div
            key={item.key}
            ref={virtualizer.measureElement}
            data-index={item.index}
            className={cn(
              "absolute top-0 left-0 w-full",
              item.index > 0 && "border-t border-black/[0.06] dark:border-white/[0.04]",
            )}
            style={{ transform: `translateY(${item.start}px)` }}
          >
            <HistoryRow entry={entries[item.index]!} busy={busy} locale={locale} onDelete={onDelete} />
          </div>
        ))}
      </div>
    </div>
  );
}

/** The entry whose row takes the focus once an entry is gone: the next one, else the one before. */
function neighbour(list: readonly HistoryEntry[], id: number): number | null {
  const at = list.findIndex((e) => e.id === id);
  if (at < 0) return null;
  return (list[at + 1] ?? list[at - 1])?.id ?? null;
}

export function HistoryPage() {
  const { t, language } = useT();
  const locale = localeFor(language);
  const [entries, setEntries] = useState<HistoryEntry[]>(cache);
  const [busy, setBusy] = useState(false);
  const [query, setQuery] = useState("");
  const busyRef = useRef(false);
  const page = useRef<HTMLDivElement>(null);
  const clearButton = useRef<HTMLButtonElement>(null);
  // Where the focus goes once a deletion has ended: that entry's row, or the empty view when none is left.
  const focusAfter = useRef<number | "empty" | null>(null);
  const shownRef = useRef<HistoryEntry[]>([]);
  useFocusThroughBusy(clearButton, busy);

  useEffect(() => {
    let live = true;
    const reload = () => {
      invoke("get_history")
        .then((answer) => {
          cache = entriesFrom(answer);
          if (live) setEntries(cache);
        })
        .catch(() => {});
    };
    reload();
    const unlisten = listen("history_updated", reload);
    return () => {
      live = false;
      unlisten();
    };
  }, []);

  const run = useCallback(async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } catch (reason) {
      toast.error(errorText(reason));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  const onDelete = useCallback(
    (id: number) => {
      if (busyRef.current) return;
      focusAfter.current = id;
      void run(async () => {
        await invoke("delete_history_entry", { id });
        focusAfter.current = neighbour(shownRef.current, id) ?? "empty";
        cache = cache.filter((e) => e.id !== id);
        setEntries((list) => list.filter((e) => e.id !== id));
      });
    },
    [run],
  );

  const clearAll = () => {
    if (entries.length === 0) return;
    void run(async () => {
      await invoke("clear_history");
      focusAfter.current = "empty";
      cache = [];
      setEntries([]);
    });
  };

  const shown = useMemo(() => search(entries, query, (e) => e.text), [entries, query]);
  shownRef.current = shown;

  useLayoutEffect(() => {
    const target = focusAfter.current;
    if (busy || target === null) return;
    focusAfter.current = null;
    const el =
      target === "empty"
        ? page.current
        : page.current?.querySelector<HTMLElement>(`[data-entry-id="${target}"] button[aria-label="Delete"]`);
    focusIfLost(el);
  }, [busy, entries]);

  if (entries.length === 0) {
    return (
      <div
        ref={page}
        tabIndex={-1}
        className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center outline-none"
        data-testid="history-page"
      >
        <div className="mb-1 flex h-11 w-11 items-center justify-center rounded-full bg-muted">
          <IconHistory size={20} className="text-muted-foreground" aria-hidden />
        </div>
        <p className="text-[13px] font-medium">{t("history.empty.title")}</p>
        <p className="max-w-[20rem] text-[11px] text-muted-foreground">{t("history.empty.description")}</p>
      </div>
    );
  }

  return (
    <div ref={page} className="flex h-full flex-col gap-4 p-6" data-testid="history-page">
      <div className="flex items-center justify-between">
        <span className="text-[13px] text-muted-foreground" data-testid="history-count">
          {t("history.count", { count: entries.length })}
        </span>
        <Button
          ref={clearButton}
          variant="ghost"
          size="sm"
          disabled={busy}
          onClick={clearAll}
          className="text-muted-foreground hover:text-destructive"
        >
          {t("history.clearAll")}
        </Button>
      </div>
      <SearchField
        value={query}
        onChange={setQuery}
        placeholder={t("history.search")}
        className="flat-card shrink-0"
        testId="history-search"
      />
      <div className="flat-card flat-card-rows flex min-h-0 flex-1 flex-col overflow-hidden">
        {shown.length === 0 ? (
          <p className="p-6 text-center text-[13px] text-muted-foreground" data-testid="history-no-results">
            {t("history.noResults", { query })}
          </p>
        ) : (
          <VirtualList entries={shown} busy={busy} locale={locale} onDelete={onDelete} />
        )}
      </div>
    </div>
  );
}

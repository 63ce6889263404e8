import { IconBook, IconBulb, IconCloud, IconPlus, IconTrash } from "@tabler/icons-react";
import { AnimatePresence, m } from "motion/react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { GHOST_FIELD_FRAME, Input } from "../../components/ui/input";
import { focusIfLost } from "../../components/ui/layers";
import { SearchField } from "../../components/ui/search-field";
import { toast } from "../../components/ui/toast";
import { errorText, invoke } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { useT } from "../../lib/i18n";
import { canAddWord, cleanWords, hasWord, search, WORD_LIMIT, WORD_WARNING } from "../format";
import { useApp } from "../store";

const EASE_OUT = [0, 0, 0.58, 1] as const;

function Counter({ count }: { count: number }) {
  const colour =
    count >= WORD_LIMIT ? "text-destructive" : count >= WORD_WARNING ? "text-warning" : "text-muted-foreground";
  return (
    <span className={cn("shrink-0 px-3 font-mono text-[11px] tabular-nums", colour)} data-testid="word-counter">
      {count}
      {/* Fainter by weight, not by colour: the colour alone is only just clear enough on the card. */}
      <span className="font-light">/{WORD_LIMIT}</span>
    </span>
  );
}

function EmptyView() {
  const { t } = useT();
  const signedIn = useApp((s) => s.user !== null);
  return (
    <>
      <div className="flex flex-col items-center gap-2 pt-6 text-center" data-testid="vocab-empty">
        <div className="mb-1 flex h-11 w-11 items-center justify-center rounded-full bg-muted">
          <IconBook size={20} className="text-muted-foreground" aria-hidden />
        </div>
        <p className="text-[13px] font-medium">{t("vocabulary.emptyTitle")}</p>
        <p className="max-w-[24rem] text-[11px] text-muted-foreground">{t("vocabulary.description")}</p>
      </div>
      <div className="grid grid-cols-2 gap-3">
        <div className="flat-card px-4 py-3.5">
          <div className="mb-2 flex items-center gap-1.5 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">
            <IconBulb size={14} className="text-primary" aria-hidden />
            {t("vocabulary.tips.title")}
          </div>
          {(["vocabulary.tips.tip1", "vocabulary.tips.tip2"] as const).map((key) => (
            <p key={key} className="flex gap-1.5 text-[12px] text-muted-foreground">
              <span className="text-primary">·</span>
              <span>{t(key)}</span>
            </p>
          ))}
        </div>
        <div className="flat-card px-4 py-3.5">
          <div className="mb-2 flex items-center gap-1.5 text-[13px] font-medium">
            <IconCloud size={15} className="text-primary" aria-hidden />
            {t(signedIn ? "vocabulary.sync.title" : "vocabulary.sync.signedOutTitle")}
          </div>
          <p className="text-[12px] text-muted-foreground">
            {t(signedIn ? "vocabulary.sync.desc" : "vocabulary.sync.signedOutDesc")}
          </p>
        </div>
      </div>
    </>
  );
}

export function VocabularyPage() {
  const { t } = useT();
  const tick = useApp((s) => s.vocabSyncTick);
  const [words, setWords] = useState<string[]>([]);
  const [text, setText] = useState("");
  const [query, setQuery] = useState("");
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const newWord = useRef<HTMLInputElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  // Where the focus goes once a save has ended: the remove button of that word's row, or the new-word
  // input (the search field when the list is full).
  const focusAfter = useRef<{ word: string } | "input" | null>(null);

  useEffect(() => {
    let live = true;
    invoke<Record<string, unknown>>("get_settings")
      .then((settings) => {
        if (live) setWords(cleanWords(settings?.prompt_words));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [tick]);

  /** Saves the list; once saved, the focus is to go to focusOnSuccess. */
  const save = async (next: string[], focusOnSuccess: typeof focusAfter.current) => {
    busyRef.current = true;
    setBusy(true);
    try {
      await invoke("set_prompt_words", { words: next });
      focusAfter.current = focusOnSuccess;
      setWords(next);
      invoke("push_vocabulary", { words: next }).catch(() => {});
    } catch (reason) {
      toast.error(errorText(reason));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const add = () => {
    if (!canAddWord(text, words, busyRef.current)) return;
    const word = text.trim();
    setText("");
    focusAfter.current = "input";
    void save([...words, word], "input");
  };

  const remove = (word: string) => {
    if (busyRef.current) return;
    // Then the next row, else the one before, else the input; a refused save keeps the row.
    const at = shown.indexOf(word);
    const neighbour = shown[at + 1] ?? shown[at - 1];
    focusAfter.current = { word };
    void save(
      words.filter((w) => w !== word),
      neighbour === undefined ? "input" : { word: neighbour },
    );
  };

  useLayoutEffect(() => {
    const target = focusAfter.current;
    if (busy || target === null) return;
    focusAfter.current = null;
    let el: HTMLElement | null | undefined;
    if (target === "input") el = newWord.current && !newWord.current.disabled ? newWord.current : searchField.current;
    else el = list.current?.querySelector<HTMLElement>(`[data-word="${CSS.escape(target.word)}"] button`);
    focusIfLost(el);
  }, [busy, words]);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    // Enter that ends an input method's composition belongs to the composition.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    add();
  };

  const full = words.length >= WORD_LIMIT;
  const duplicate = text.trim() !== "" && hasWord(words, text.trim());
  const addable = canAddWord(text, words, busy);
  const shown = useMemo(() => search(words, query, (w) => w), [words, query]);

  return (
    <div className="page-content flex flex-col gap-4" data-testid="vocabulary-page">
      <div className={cn("flat-card flex h-11 items-stretch overflow-hidden pl-3", GHOST_FIELD_FRAME)}>
        <Input
          ref={newWord}
          variant="ghost"
          value={text}
          disabled={full}
          placeholder={full ? t("vocabulary.limitReached") : t("vocabulary.placeholder")}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          className="h-full text-[13px]"
          data-testid="vocab-input"
        />
        <span className="flex items-center">
          <Counter count={words.length} />
        </span>
        <span aria-hidden className="my-auto h-5 w-px shrink-0 bg-border" />
        <button
          type="button"
          disabled={!addable}
          onClick={add}
          data-testid="vocab-add"
          className="flex shrink-0 cursor-default items-center gap-1 px-3.5 text-[13px] font-medium text-primary hover:bg-accent disabled:pointer-events-none disabled:opacity-50"
        >
          <IconPlus size={14} aria-hidden />
          {t("common.add")}
        </button>
      </div>
      <AnimatePresence initial={false}>
        {duplicate && (
          <m.p
            key="duplicate"
            data-testid="vocab-duplicate"
            initial={{ opacity: 0, y: -4 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: -4 }}
            transition={{ duration: 0.15 }}
            className="-mt-2 px-1 text-[12px] text-muted-foreground"
          >
            {t("vocabulary.duplicate")}
          </m.p>
        )}
      </AnimatePresence>
      {words.length === 0 ? (
        <EmptyView />
      ) : (
        <div className="flat-card flat-card-rows overflow-hidden">
          {/* The ring lies inside the row: the list card clips what lies outside it. */}
          <SearchField
            value={query}
            onChange={setQuery}
            placeholder={t("vocabulary.search")}
            className="rounded-t-xl ring-inset"
            testId="vocab-search"
            inputRef={searchField}
          />
          <div ref={list} className="max-h-80 overflow-y-auto" data-testid="vocab-list">
            {shown.length === 0 ? (
              <p className="p-6 text-center text-[13px] text-muted-foreground" data-testid="vocab-no-results">
                {t("vocabulary.noResults", { query })}
              </p>
            ) : (
              <AnimatePresence initial={false}>
                {shown.map((word, i) => (
                  <m.div
                    key={word}
                    initial={{ height: 0, opacity: 0 }}
                    animate={{ height: "auto", opacity: 1 }}
                    exit={{ height: 0, opacity: 0 }}
                    transition={{ duration: 0.15, ease: EASE_OUT }}
                    className={cn("overflow-hidden", i > 0 && "border-t border-black/[0.06] dark:border-white/[0.04]")}
                  >
                    <div
                      className="group flex items-center gap-2 px-4 py-2 hover:bg-accent/40"
                      data-testid="vocab-row"
                      data-word={word}
                    >
                      <span className="min-w-0 flex-1 truncate text-[13px]">{word}</span>
                      <button
                        type="button"
                        aria-label={`Remove ${word}`}
                        disabled={busy}
                        onClick={() => remove(word)}
                        className="flex h-6 w-6 shrink-0 cursor-default items-center justify-center rounded-md text-muted-foreground opacity-0 transition-opacity duration-150 group-hover:opacity-100 hover:text-destructive focus-visible:opacity-100 disabled:pointer-events-none"
                      >
                        <IconTrash size={14} aria-hidden />
                      </button>
                    </div>
                  </m.div>
                ))}
              </AnimatePresence>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

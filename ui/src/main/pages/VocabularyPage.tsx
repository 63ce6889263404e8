import { IconBook, IconBulb, IconCloud, IconPlus, IconSearch, IconTrash, IconX } from "@tabler/icons-react";
import { AnimatePresence, m } from "motion/react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { Input } from "../../components/ui/input";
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
      <span className="opacity-50">/{WORD_LIMIT}</span>
    </span>
  );
}

function SearchRow({ value, onChange, placeholder }: { value: string; onChange: (v: string) => void; placeholder: string }) {
  return (
    <div className="flex h-10 items-center gap-2 px-3">
      <IconSearch size={14} className="shrink-0 text-muted-foreground" aria-hidden />
      <Input
        variant="ghost"
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        className="h-8 text-[13px]"
        data-testid="vocab-search"
      />
      {value !== "" && (
        <button
          type="button"
          aria-label="Clear search"
          onClick={() => onChange("")}
          className="flex h-6 w-6 shrink-0 cursor-default items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground"
        >
          <IconX size={13} aria-hidden />
        </button>
      )}
    </div>
  );
}

function EmptyView() {
  const { t } = useT();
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
            {t("vocabulary.sync.title")}
          </div>
          <p className="text-[12px] text-muted-foreground">{t("vocabulary.sync.desc")}</p>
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

  const save = async (list: string[]) => {
    busyRef.current = true;
    setBusy(true);
    try {
      await invoke("set_prompt_words", { words: list });
      setWords(list);
      invoke("push_vocabulary", { words: list }).catch(() => {});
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
    void save([...words, word]);
  };

  const remove = (word: string) => {
    if (busyRef.current) return;
    void save(words.filter((w) => w !== word));
  };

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
      <div className="flat-card flex h-11 items-stretch overflow-hidden pl-3">
        <Input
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
          <SearchRow value={query} onChange={setQuery} placeholder={t("vocabulary.search")} />
          <div className="max-h-80 overflow-y-auto" data-testid="vocab-list">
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
                    <div className="group flex items-center gap-2 px-4 py-2 hover:bg-accent/40" data-testid="vocab-row">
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

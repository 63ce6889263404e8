import { IconAlertCircle, IconLoader2 } from "@tabler/icons-react";
import { useRef } from "react";
import { useStore } from "zustand";
import { Button } from "../components/ui/button";
import { useModalLayer } from "../components/ui/layers";
import { toast } from "../components/ui/toast";
import { copyText } from "../lib/clipboard";
import { useT } from "../lib/i18n";
import type { SignIn } from "./signin";

const ignoreEscape = () => {};

/** The account block's first control. */
const accountBlock = () => document.querySelector("[data-qm-account] button, button[data-qm-account]");

/** The browser sign-in's dialog, above everything else. */
export function SignInDialog({ signIn }: { signIn: SignIn }) {
  const { t } = useT();
  const { open, url, error } = useStore(signIn.view);
  const layer = useRef<HTMLDivElement>(null);
  // Escape does not close it (only cancel does), and reaches nothing beneath it. Once signed in, the
  // sign-in button is gone: the focus goes to the account block.
  useModalLayer(open, layer, ignoreEscape, accountBlock);
  if (!open) return null;
  return (
    <div ref={layer} className="fixed inset-0 z-[70] flex items-center justify-center bg-black/35 dark:bg-black/50">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="signin-title"
        data-testid="signin-dialog"
        className="glass-modal flex w-80 flex-col items-center gap-3 p-6 text-center shadow-xl"
      >
        <h2 id="signin-title" className="text-[15px] font-semibold">
          {t("user.signIn")}
        </h2>
        <p data-testid="signin-description" className="text-[13px] break-words text-muted-foreground">
          {error ?? t("settings.account.connecting")}
        </p>
        {error !== null ? (
          <IconAlertCircle size={32} className="text-destructive" data-testid="signin-alert" aria-hidden />
        ) : (
          <IconLoader2 size={32} className="animate-spin text-primary" data-testid="signin-spinner" aria-hidden />
        )}
        {url !== null && (
          <div className="flex w-full flex-col gap-1.5">
            <p className="text-[11px] text-muted-foreground">{t("user.openUrlHint")}</p>
            <button
              type="button"
              data-testid="signin-url"
              onClick={() => {
                void copyText(url).then((ok) => {
                  if (ok) toast(t("common.copied"));
                });
              }}
              className="w-full cursor-default rounded-md border border-border bg-muted/50 px-2 py-1.5 text-left font-mono text-[11px] break-all hover:bg-muted"
            >
              {url}
            </button>
          </div>
        )}
        <Button variant="ghost" size="sm" onClick={signIn.cancel}>
          {t("common.cancel")}
        </Button>
      </div>
    </div>
  );
}

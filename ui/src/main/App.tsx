import { AnimatePresence, m } from "motion/react";
import { useCallback, useEffect, useState } from "react";
import { ToastHost } from "../components/ui/toast";
import { listen } from "../lib/bridge";
import { HistoryPage } from "./pages/HistoryPage";
import { HomePage } from "./pages/HomePage";
import { VocabularyPage } from "./pages/VocabularyPage";
import { SettingsDialog } from "./settings/SettingsDialog";
import { Sidebar, type PageId } from "./Sidebar";
import type { SignIn } from "./signin";
import { SignInDialog } from "./SignInDialog";
import { useApp } from "./store";
import { TitleBar } from "./TitleBar";

const EASE = [0.22, 1, 0.36, 1] as const;

const PAGES: Record<PageId, () => React.ReactNode> = {
  home: () => <HomePage />,
  history: () => <HistoryPage />,
  vocabulary: () => <VocabularyPage />,
};

/** The main window: sidebar, title bar, the current page, the dialogs and the toasts. */
export function App({ signIn }: { signIn: SignIn }) {
  const theme = useApp((s) => s.theme);
  const [page, setPage] = useState<PageId>("home");
  const [settingsOpen, setSettingsOpen] = useState(false);

  useEffect(() => listen("desktop_auth_url", (url) => signIn.setUrl(url)), [signIn]);

  const closeSettings = useCallback(() => setSettingsOpen(false), []);

  return (
    <div className="flex h-screen w-screen overflow-hidden bg-background text-foreground select-none">
      <Sidebar
        currentPage={page}
        onNavigate={setPage}
        onOpenSettings={() => setSettingsOpen(true)}
        onSignIn={() => void signIn.start()}
      />
      <div className="flex min-w-0 flex-1 flex-col">
        <TitleBar />
        <main className="relative min-h-0 flex-1 overflow-x-hidden overflow-y-auto" data-testid="page-area" data-page={page}>
          <AnimatePresence mode="wait" initial={false}>
            <m.div
              key={page}
              className="h-full"
              initial={{ opacity: 0, y: 6 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, y: -6 }}
              transition={{ duration: 0.18, ease: EASE }}
            >
              {PAGES[page]()}
            </m.div>
          </AnimatePresence>
        </main>
      </div>
      <SettingsDialog open={settingsOpen} onClose={closeSettings} />
      <SignInDialog signIn={signIn} />
      <ToastHost theme={theme} />
    </div>
  );
}

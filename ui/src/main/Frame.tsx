import { IconMinus, IconX } from "@tabler/icons-react";
import { ToastHost } from "../components/ui/toast";
import type { Theme } from "../lib/theme";
import { appWindow, DRAG_REGION_ATTRIBUTE } from "../lib/window";

const drag = { [DRAG_REGION_ATTRIBUTE]: "" };

function WindowButton({ label, onClick, children }: { label: string; onClick: () => void; children: React.ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className="flex h-7 w-7 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground"
    >
      {children}
    </button>
  );
}

/** The main window's frame: sidebar, title bar and the page area. */
export function Frame({ theme }: { theme: Theme }) {
  return (
    <div className="flex h-screen w-screen overflow-hidden bg-background text-foreground">
      <aside className="glass-sidebar flex w-44 shrink-0 flex-col">
        <div {...drag} className="flex h-12 shrink-0 items-center px-4">
          <span className="text-sm font-semibold">Quillmoran</span>
        </div>
        <nav className="flex-1" />
      </aside>
      <div className="flex min-w-0 flex-1 flex-col">
        <header {...drag} className="flex h-12 shrink-0 items-center justify-end gap-1 px-2">
          <WindowButton label="Minimize" onClick={() => appWindow.minimize().catch(() => {})}>
            <IconMinus size={13} aria-hidden />
          </WindowButton>
          <WindowButton label="Close" onClick={() => appWindow.hide().catch(() => {})}>
            <IconX size={13} aria-hidden />
          </WindowButton>
        </header>
        <main className="min-h-0 flex-1 overflow-y-auto" />
      </div>
      <ToastHost theme={theme} />
    </div>
  );
}

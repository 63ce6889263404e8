import {
  IconBook,
  IconBookFilled,
  IconHistory,
  IconMicrophone,
  IconMicrophoneFilled,
  type Icon,
} from "@tabler/icons-react";
import { cn } from "../lib/cn";
import { useT } from "../lib/i18n";
import { DRAG_REGION_ATTRIBUTE } from "../lib/window";
import { UserMenu } from "./UserMenu";

export type PageId = "home" | "history" | "vocabulary";

export interface NavItem {
  page: PageId;
  labelKey: string;
  iconBold: Icon;
  iconLinear: Icon;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { page: "home", labelKey: "nav.home", iconBold: IconMicrophoneFilled, iconLinear: IconMicrophone },
  { page: "history", labelKey: "nav.history", iconBold: IconHistory, iconLinear: IconHistory },
  { page: "vocabulary", labelKey: "nav.vocabulary", iconBold: IconBookFilled, iconLinear: IconBook },
];

export const LOGO_PATH = "/icon-transparent.png";

export interface SidebarProps {
  currentPage: PageId;
  onNavigate: (page: PageId) => void;
  onOpenSettings: () => void;
  onSignIn: () => void;
}

export function Sidebar({ currentPage, onNavigate, onOpenSettings, onSignIn }: SidebarProps) {
  const { t } = useT();
  return (
    <aside className="glass-sidebar relative z-10 flex w-44 shrink-0 flex-col">
      <div {...{ [DRAG_REGION_ATTRIBUTE]: "" }} className="flex h-12 shrink-0 items-center gap-1.5 px-4">
        <img
          src={LOGO_PATH}
          alt=""
          draggable={false}
          className="pointer-events-none h-5 w-12 shrink-0 object-contain object-left"
        />
        <span className="text-sm font-semibold">Quillmoran</span>
      </div>
      <nav className="flex flex-col gap-0.5 px-2 pt-1">
        {NAV_ITEMS.map((item) => {
          const current = item.page === currentPage;
          const ItemIcon = current ? item.iconBold : item.iconLinear;
          return (
            <button
              key={item.page}
              type="button"
              aria-current={current ? "page" : undefined}
              data-page={item.page}
              onClick={() => {
                if (!current) onNavigate(item.page);
              }}
              className={cn(
                "relative flex h-9 cursor-default items-center gap-2.5 rounded-md px-3 text-[13px] transition-colors",
                current ? "font-medium text-foreground" : "text-muted-foreground hover:bg-accent/60 hover:text-foreground",
              )}
            >
              {current && (
                <span aria-hidden className="absolute top-1/2 left-0 h-4 w-[2.5px] -translate-y-1/2 rounded-full bg-primary" />
              )}
              <ItemIcon size={17} aria-hidden />
              <span className="truncate">{t(item.labelKey)}</span>
            </button>
          );
        })}
      </nav>
      <div className="mt-auto p-2">
        <UserMenu onSignIn={onSignIn} onOpenSettings={onOpenSettings} />
      </div>
    </aside>
  );
}

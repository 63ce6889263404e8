import { IconChevronUp, IconExternalLink, IconLogin2, IconLogout, IconSettings } from "@tabler/icons-react";
import { Button } from "../components/ui/button";
import { Menu } from "../components/ui/menu";
import { invoke } from "../lib/bridge";
import { useT } from "../lib/i18n";
import { SERVICE_ORIGIN } from "../lib/service";
import { Avatar } from "./Avatar";
import { menuCreditsFigure } from "./format";
import { useApp } from "./store";

const itemClass =
  "flex w-full cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] hover:bg-accent hover:text-accent-foreground";

function Separator() {
  return <div role="separator" className="-mx-1.5 my-1 h-px bg-border/60" />;
}

/** The account block at the foot of the sidebar. */
export function UserMenu({ onSignIn, onOpenSettings }: { onSignIn: () => void; onOpenSettings: () => void }) {
  const { t } = useT();
  const user = useApp((s) => s.user);
  const planName = useApp((s) => s.planName);
  const balance = useApp((s) => s.creditBalance);
  const signOut = useApp((s) => s.signOut);

  if (!user) {
    return (
      <div className="flex items-center gap-1" data-testid="user-menu" data-signed-in="false">
        <Button variant="ghost" className="h-9 min-w-0 flex-1 justify-start px-2.5 text-[13px]" onClick={onSignIn}>
          <IconLogin2 size={16} aria-hidden />
          <span className="truncate">{t("user.signIn")}</span>
        </Button>
        <Button variant="ghost" size="icon" aria-label={t("nav.settings")} onClick={onOpenSettings}>
          <IconSettings size={16} aria-hidden />
        </Button>
      </div>
    );
  }

  return (
    <Menu
      side="top"
      align="start"
      width={208}
      trigger={(props) => (
        <button
          type="button"
          {...props}
          data-testid="user-menu"
          data-signed-in="true"
          className="flex w-full cursor-default items-center gap-2 rounded-lg px-2 py-1.5 text-left hover:bg-accent"
        >
          <Avatar user={user} size={28} />
          <span className="min-w-0 flex-1 truncate text-[13px] font-medium">{user.name}</span>
          <span className="shrink-0 rounded bg-primary/15 px-1 py-px text-[9px] font-semibold tracking-wide text-primary uppercase">
            {planName}
          </span>
          <IconChevronUp size={14} className="shrink-0 text-muted-foreground" aria-hidden />
        </button>
      )}
    >
      {(close) => (
        <>
          <div className="flex items-center gap-2 px-2 py-1.5">
            <Avatar user={user} size={32} />
            <div className="min-w-0">
              <div className="truncate text-[13px] font-medium" data-testid="menu-name">
                {user.name}
              </div>
              <div className="truncate text-[11px] text-muted-foreground" data-testid="menu-account">
                {user.phone ?? user.name}
              </div>
            </div>
          </div>
          <Separator />
          <div className="flex items-center justify-between px-2 py-1.5 text-[13px]">
            <span className="text-muted-foreground">{t("settings.account.credits")}</span>
            <span className="font-medium tabular-nums" data-testid="menu-credits">
              {menuCreditsFigure(balance)}
            </span>
          </div>
          <button
            type="button"
            role="menuitem"
            className={itemClass}
            onClick={() => {
              close();
              invoke("open_url", { url: SERVICE_ORIGIN }).catch(() => {});
            }}
          >
            <span className="flex-1">{t("settings.account.plan")}</span>
            <IconExternalLink size={14} className="text-muted-foreground" aria-hidden />
          </button>
          <Separator />
          <button
            type="button"
            role="menuitem"
            className={itemClass}
            onClick={() => {
              close();
              onOpenSettings();
            }}
          >
            <IconSettings size={14} aria-hidden />
            {t("nav.settings")}
          </button>
          <Separator />
          <button
            type="button"
            role="menuitem"
            className={`${itemClass} text-destructive hover:text-destructive`}
            onClick={() => {
              close();
              void signOut();
            }}
          >
            <IconLogout size={14} aria-hidden />
            {t("settings.account.signOut")}
          </button>
        </>
      )}
    </Menu>
  );
}

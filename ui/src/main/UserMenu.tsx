import { IconChevronUp, IconExternalLink, IconLogin2, IconLogout, IconSettings } from "@tabler/icons-react";
import { Button } from "../components/ui/button";
import { Menu, menuItemClass } from "../components/ui/menu";
import { invoke } from "../lib/bridge";
import { useT } from "../lib/i18n";
import { SERVICE_ORIGIN } from "../lib/service";
import { Avatar } from "./Avatar";
import { menuCreditsFigure } from "./format";
import { useApp } from "./store";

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
      <div className="flex items-center gap-1" data-testid="user-menu" data-signed-in="false" data-qm-account="">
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
          data-qm-account=""
          title={[user.name, user.phone, planName].filter((line) => line).join("\n")}
          className="flex w-full cursor-default items-center gap-2 rounded-lg px-2 py-1.5 text-left hover:bg-accent"
        >
          <Avatar user={user} size={28} />
          {/* The name first; the badge takes the room left, cut, and goes when that is below a few letters. */}
          <span className="flex min-w-0 flex-1 items-center">
            <span className="min-w-0 truncate text-[13px] font-medium" data-testid="user-name">
              {user.name}
            </span>
            <span className="@container flex min-w-0 flex-1">
              <span
                className="ml-1.5 max-w-[calc(100%-0.375rem)] truncate rounded bg-primary/15 px-1 py-px text-[9px] font-semibold tracking-wide text-primary uppercase @max-[2rem]:hidden"
                data-testid="plan-badge"
              >
                {planName}
              </span>
            </span>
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
              <div className="truncate text-[13px] font-medium" data-testid="menu-name" title={user.name}>
                {user.name}
              </div>
              <div className="truncate text-[11px] text-muted-foreground" data-testid="menu-account" title={user.phone ?? user.name}>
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
            tabIndex={-1}
            className={menuItemClass}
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
            tabIndex={-1}
            className={menuItemClass}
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
            tabIndex={-1}
            className={`${menuItemClass} text-destructive hover:text-destructive focus-visible:text-destructive`}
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

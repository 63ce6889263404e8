import { useState } from "react";
import { cn } from "../lib/cn";
import { initials } from "./format";
import type { AccountUser } from "./store";

/** Only an https address is ever loaded as an avatar. */
export function avatarUrl(image: string | undefined): string | null {
  if (!image) return null;
  try {
    return new URL(image).protocol === "https:" ? image : null;
  } catch {
    return null;
  }
}

/** The user's picture, or the initials in the accent colour on an accent tint. */
export function Avatar({ user, size }: { user: AccountUser; size: number }) {
  const url = avatarUrl(user.image);
  const [failed, setFailed] = useState<string | null>(null);
  const box = { width: size, height: size };
  if (url && failed !== url) {
    return (
      <img
        src={url}
        alt=""
        style={box}
        data-testid="avatar"
        referrerPolicy="no-referrer"
        draggable={false}
        className="shrink-0 rounded-full object-cover"
        onError={() => setFailed(url)}
      />
    );
  }
  return (
    <span
      style={box}
      data-testid="avatar"
      aria-hidden
      className={cn(
        "flex shrink-0 items-center justify-center rounded-full bg-primary/15 font-semibold text-primary select-none",
        size >= 32 ? "text-[12px]" : "text-[11px]",
      )}
    >
      {initials(user.name)}
    </span>
  );
}

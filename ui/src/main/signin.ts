// The browser sign-in: the dialog's state and the attempts behind it. Only the newest attempt's answer
// counts; an answer of a cancelled or replaced attempt, or one that arrives after a sign-out, changes nothing.
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../lib/bridge";
import type { AppStore } from "./store";

export interface SignInView {
  open: boolean;
  url: string | null;
  error: string | null;
}

export interface SignIn {
  view: StoreApi<SignInView>;
  /** Opens the dialog and starts an attempt; resolves when that attempt has ended. */
  start: () => Promise<void>;
  /** Closes the dialog and asks the native side to stop the running attempt. */
  cancel: () => void;
  /** The sign-in page's address ("desktop_auth_url"). */
  setUrl: (url: unknown) => void;
}

export const CANCELLED = "cancelled";

export function createSignIn(
  app: AppStore,
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>,
): SignIn {
  const view = createStore<SignInView>()(() => ({ open: false, url: null, error: null }));
  let attempt = 0;
  let current: number | null = null;

  const start = async () => {
    const mine = ++attempt;
    current = mine;
    const epoch = app.getState().accountEpoch();
    view.setState({ open: true, url: null, error: null });
    let answer: unknown;
    try {
      answer = await invoke("start_desktop_auth");
    } catch (reason) {
      if (current !== mine) return;
      const text = errorText(reason);
      if (text === CANCELLED) {
        current = null;
        view.setState({ open: false, url: null, error: null });
      } else {
        view.setState({ error: text });
      }
      return;
    }
    if (current !== mine) return;
    current = null;
    view.setState({ open: false });
    if (app.getState().accountEpoch() !== epoch) return;
    app.getState().signInWith(answer);
  };

  const cancel = () => {
    current = null;
    invoke("cancel_desktop_auth").catch(() => {});
    view.setState({ open: false, url: null, error: null });
  };

  const setUrl = (url: unknown) => {
    if (typeof url === "string") view.setState({ url });
  };

  return { view, start, cancel, setUrl };
}

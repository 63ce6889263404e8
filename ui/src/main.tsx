import "./styles/globals.css";
import { domAnimation, LazyMotion } from "motion/react";
import { createRoot } from "react-dom/client";
import { toast } from "./components/ui/toast";
import { invoke, listen } from "./lib/bridge";
import { applyTheme, storedTheme, watchSystemScheme } from "./lib/theme";
import { installDragRegions } from "./lib/window";
import { App } from "./main/App";
import { installPresence } from "./main/presence";
import { createSignIn } from "./main/signin";
import { setupBackendListeners } from "./main/startup";
import { AppStoreContext, createAppStore } from "./main/store";

// Icons are components of this script and the texts are in the shared chunk: nothing is fetched.
const theme = storedTheme();
applyTheme(theme);
const app = createAppStore({ invoke, toastError: toast.error, applyTheme, initialTheme: theme });
const signIn = createSignIn(app, invoke);
installDragRegions();
installPresence();

function draw() {
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <AppStoreContext.Provider value={app}>
      <LazyMotion features={domAnimation} strict>
        <App signIn={signIn} />
      </LazyMotion>
    </AppStoreContext.Provider>,
  );
}

void setupBackendListeners(app, {
  invoke,
  listen,
  onFocus: (fn) => {
    window.addEventListener("focus", fn);
    return () => window.removeEventListener("focus", fn);
  },
  watchScheme: () => watchSystemScheme(() => app.getState().theme),
  toast,
}).then(draw);

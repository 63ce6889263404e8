import "./styles/globals.css";
import { createRoot } from "react-dom/client";
import { listen } from "./lib/bridge";
import { appWindow } from "./lib/window";
import { createOverlayModel } from "./overlay/model";
import { RecordingOverlay } from "./overlay/RecordingOverlay";

// The overlay draws its own pill: the window's shadow goes, once.
appWindow.setShadow(false).catch(() => {});

const model = createOverlayModel({ listen, hideWindow: () => appWindow.hide() });

const root = document.getElementById("root");
if (root) createRoot(root).render(<RecordingOverlay model={model} />);

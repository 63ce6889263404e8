import "./styles/globals.css";
import { createRoot } from "react-dom/client";
import "./lib/bridge";
import { applyTheme, storedTheme, watchSystemScheme } from "./lib/theme";
import { installDragRegions } from "./lib/window";
import { Frame } from "./main/Frame";

const theme = storedTheme();
applyTheme(theme);
watchSystemScheme(storedTheme);
installDragRegions();

const root = document.getElementById("root");
if (root) createRoot(root).render(<Frame theme={theme} />);

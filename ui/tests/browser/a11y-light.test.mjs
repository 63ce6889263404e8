// The accessibility check of the main window in light theme (see a11y.mjs).
import { accessibilityTests } from "./a11y.mjs";

accessibilityTests("light");

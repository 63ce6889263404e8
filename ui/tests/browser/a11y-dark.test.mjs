// The accessibility check of the main window in dark theme (see a11y.mjs).
import { accessibilityTests } from "./a11y.mjs";

accessibilityTests("dark");

// The main window's pictures in dark theme (see main-screenshots.mjs).
import { pictureTests } from "./main-screenshots.mjs";

pictureTests("dark");

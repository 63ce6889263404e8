// The main window's pictures in light theme (see main-screenshots.mjs).
import { pictureTests } from "./main-screenshots.mjs";

pictureTests("light");

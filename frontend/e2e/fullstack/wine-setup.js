// Boots the Wine prefix the stacks copy, once per Windows build folder.
import { WINDOWS_BUILD } from "./stack.js";
import { ensureTemplate } from "./wine.js";

export default function setup() {
  ensureTemplate(WINDOWS_BUILD);
}

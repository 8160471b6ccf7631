// Shortcut texts as the back end reads them ("Ctrl+Shift+N"): made from a key press in
// the capture field, and checked with the back end's rules before a save, so a refusal
// shows at once and in the same words.

export type ShortcutId = 'show-window' | 'toggle-recording';

export const SHORTCUTS: readonly { id: ShortcutId; key: 'showAppShortcut' | 'pushToTalkShortcut'; label: string }[] = [
  { id: 'show-window', key: 'showAppShortcut', label: 'Show or hide the window' },
  { id: 'toggle-recording', key: 'pushToTalkShortcut', label: 'Start or stop recording' },
];

export const COMMAND_LINE: readonly { command: string; what: string }[] = [
  { command: 'vesko --toggle-recording', what: 'Start or stop recording' },
  { command: 'vesko --show', what: 'Show the window' },
];

const NAMED: Record<string, string> = {
  Space: 'Space',
  Enter: 'Enter',
  NumpadEnter: 'Enter',
  Tab: 'Tab',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Insert: 'Insert',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  ArrowLeft: 'Left',
  ArrowUp: 'Up',
  ArrowRight: 'Right',
  ArrowDown: 'Down',
  PrintScreen: 'Print',
  Pause: 'Pause',
};

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'Super', 'OS', 'AltGraph', 'CapsLock', 'NumLock']);

/** The key's name in a shortcut, from its place on the keyboard; null when none fits. */
function keyName(code: string): string | null {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (digit) return digit[1];
  const fn = /^F([0-9]{1,2})$/.exec(code);
  if (fn && Number(fn[1]) >= 1 && Number(fn[1]) <= 24) return `F${Number(fn[1])}`;
  return NAMED[code] ?? null;
}

export type Captured = { kind: 'modifier' } | { kind: 'cancel' } | { kind: 'shortcut'; text: string } | { kind: 'error'; error: string };

/** What a key press in the capture field means. */
export function captureKey(e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>): Captured {
  if (MODIFIER_KEYS.has(e.key)) return { kind: 'modifier' };
  if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) return { kind: 'cancel' };
  const key = keyName(e.code);
  if (!key) return { kind: 'error', error: `"${e.key}" is not a key a shortcut can use` };
  const parts = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Super', key].filter(Boolean);
  const text = parts.join('+');
  const error = shortcutError(text);
  return error ? { kind: 'error', error } : { kind: 'shortcut', text };
}

/** Why a text cannot serve as a system-wide shortcut ("" when it can; "" is off). */
export function shortcutError(text: string): string {
  if (text === '') return '';
  const parts = text.split('+').map((p) => p.trim());
  const key = parts[parts.length - 1];
  const mods = parts.slice(0, -1).map((m) => m.toLowerCase());
  if (!key || ['ctrl', 'control', 'alt', 'shift', 'super', 'meta'].includes(key.toLowerCase())) {
    return 'A shortcut needs a key besides its modifiers';
  }
  const standsAlone = /^F([1-9]|1[0-9]|2[0-4])$/i.test(key);
  if (!standsAlone && !mods.some((m) => ['ctrl', 'control', 'alt', 'super', 'meta'].includes(m))) {
    return `${key.length === 1 ? key.toUpperCase() : key} alone would be taken from typing: add Ctrl, Alt or Super`;
  }
  return '';
}

/** Why the pair cannot be saved ("" when it can). */
export function pairError(show: string, record: string): string {
  if (show !== '' && show.toLowerCase() === record.toLowerCase()) return `Both shortcuts are ${show}: give each its own`;
  return '';
}

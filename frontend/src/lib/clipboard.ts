// Puts text on the system clipboard. The window lets the page reach the clipboard
// without a click in progress, which matters because the text arrives after a call.

export async function copyToClipboard(text: string): Promise<void> {
  const api = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  if (api?.writeText) {
    try {
      await api.writeText(text);
      return;
    } catch (e) {
      console.warn('[SessionsView] Clipboard API refused, copying through the editing command:', e);
    }
  }
  if (!copyWithCommand(text)) throw new Error('the clipboard is not available');
}

function copyWithCommand(text: string): boolean {
  if (typeof document === 'undefined' || typeof document.execCommand !== 'function') return false;
  const focused = document.activeElement;
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
    if (focused instanceof HTMLElement) focused.focus();
  }
}

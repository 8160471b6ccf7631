// How this desktop binds the shortcuts, as the back end last bound them: through the
// desktop portal, X11 grabs, or not at all (then the command line is the way).
import { call, on } from './bridge';
import type { ShortcutId } from './shortcuts';

export interface ShortcutOutcome {
  id: ShortcutId;
  bound: boolean;
  trigger: string;
  error: string;
}

export interface ShortcutStatusRecord {
  method: 'portal' | 'x11' | 'none';
  detail: string;
  shortcuts: ShortcutOutcome[];
}

function toStatus(raw: unknown): ShortcutStatusRecord | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const method = r.method === 'portal' || r.method === 'x11' ? r.method : 'none';
  const list = Array.isArray(r.shortcuts) ? r.shortcuts : [];
  return {
    method,
    detail: typeof r.detail === 'string' ? r.detail : '',
    shortcuts: list.map((s: Record<string, unknown>) => ({
      id: s.id as ShortcutId,
      bound: s.bound === true,
      trigger: String(s.trigger ?? ''),
      error: String(s.error ?? ''),
    })),
  };
}

export class ShortcutStatus {
  status = $state<ShortcutStatusRecord | null>(null);
  private off: (() => void) | null = null;

  async load(): Promise<void> {
    this.off ??= on('shortcuts:status', (d) => (this.status = toStatus(d)));
    try {
      this.status = toStatus(await call('HotkeyService', 'GetShortcutStatus'));
    } catch (e) {
      console.warn('[Settings] Could not read the shortcut status:', e);
    }
  }

  /**
   * Why the command line is the way here: no way to bind works, or one does but bound none
   * of the shortcuts asked for (the desktop's dialog dismissed, the desktop refused).
   * null while one is in force, or when all are off.
   */
  get commandLineReason(): string | null {
    const s = this.status;
    if (!s) return null;
    if (s.method === 'none') return 'This desktop lets no program set global shortcuts.';
    if (s.shortcuts.length === 0 || s.shortcuts.some((o) => o.bound)) return null;
    const why = [...new Set(s.shortcuts.map((o) => o.error).filter(Boolean))].join('; ');
    const what = s.method === 'portal' ? 'The desktop bound none of the shortcuts' : 'None of the shortcuts could be bound';
    return why ? `${what}: ${why}.` : `${what}.`;
  }

  outcome(id: ShortcutId): ShortcutOutcome | undefined {
    return this.status?.shortcuts.find((s) => s.id === id);
  }

  destroy(): void {
    this.off?.();
    this.off = null;
  }
}

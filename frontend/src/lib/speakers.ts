export const SPEAKER_PALETTE = [
  '#8b5cf6',
  '#06b6d4',
  '#f59e0b',
  '#10b981',
  '#ef4444',
  '#ec4899',
  '#6366f1',
  '#14b8a6',
] as const;

/**
 * Speaker colours of one view. Colours are handed out in order of first sight, so
 * each view keeps its own table and resets it when it reloads its session.
 */
export class SpeakerPalette {
  private readonly table = new Map<string, string>();

  colorOf(key: string | null | undefined): string {
    // Unattributed segments share the first colour without using up a slot.
    if (!key) return SPEAKER_PALETTE[0];
    let colour = this.table.get(key);
    if (colour === undefined) {
      colour = SPEAKER_PALETTE[this.table.size % SPEAKER_PALETTE.length];
      this.table.set(key, colour);
    }
    return colour;
  }

  reset(): void {
    this.table.clear();
  }

  get size(): number {
    return this.table.size;
  }
}

export interface SpeakerGroup<S> {
  speakerId: string;
  segments: S[];
}

/** Cuts segments into runs of consecutive segments with the same speaker. */
export function speakerGroups<S extends { speakerId?: string | null }>(
  segments: readonly S[] | null | undefined,
): SpeakerGroup<S>[] {
  const groups: SpeakerGroup<S>[] = [];
  for (const seg of segments ?? []) {
    const key = seg.speakerId ?? '';
    const last = groups[groups.length - 1];
    if (last && last.speakerId === key) last.segments.push(seg);
    else groups.push({ speakerId: key, segments: [seg] });
  }
  return groups;
}

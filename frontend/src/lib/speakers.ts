// Speakers as the transcripts show them: colours, runs of one speaker, labels by id.

import type { Speaker, TranscriptSegment } from './types';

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

/** The speaker who spoke into this computer's microphone in a call: the user. */
export const OWN_SPEAKER_ID = 'speaker-me';
/** The user's colour, apart from the palette the others share. */
export const OWN_COLOUR = '#2563eb';

/** Speaker colours of one transcript, handed out in order of first sight. */
export class SpeakerPalette {
  private readonly table = new Map<string, string>();

  colorOf(key: string | null | undefined): string {
    // Unattributed segments share the first colour without using up a slot.
    if (!key) return SPEAKER_PALETTE[0];
    if (key === OWN_SPEAKER_ID) return OWN_COLOUR;
    let colour = this.table.get(key);
    if (colour === undefined) {
      colour = SPEAKER_PALETTE[this.table.size % SPEAKER_PALETTE.length];
      this.table.set(key, colour);
    }
    return colour;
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

export interface TranscriptGroup {
  /** The segments' speaker key: a speaker's id, or "" when unattributed. */
  key: string;
  /** What the group is titled with. */
  label: string;
  colour: string;
  /** The user's own lines. */
  own: boolean;
  segments: TranscriptSegment[];
}

/**
 * Who is who in one transcript: labels by speaker id, and colours. The speakers list
 * takes colours first, in its order, then keys no speaker has, in order of first
 * appearance, so a list's dot and its transcript agree. Built afresh for every
 * transcript, so colours never depend on what was shown before.
 */
export class SpeakerDirectory {
  private readonly labels = new Map<string, string>();
  private readonly colourOfId = new Map<string, string>();
  private readonly colourOfLabel = new Map<string, string>();
  private readonly palette = new SpeakerPalette();

  constructor(speakers: readonly Speaker[], segments: readonly TranscriptSegment[] = []) {
    for (const s of speakers) {
      const colour = this.palette.colorOf(s.id !== '' ? s.id : s.label);
      if (s.id !== '' && !this.labels.has(s.id)) {
        this.labels.set(s.id, s.label);
        this.colourOfId.set(s.id, colour);
      }
      if (s.label !== '' && !this.colourOfLabel.has(s.label)) this.colourOfLabel.set(s.label, colour);
    }
    for (const seg of segments) this.colourOf(seg.speakerId);
  }

  /** The label of the speaker whose id is the key; the key itself when no speaker has it. */
  labelOf(key: string): string {
    const label = this.labels.get(key);
    return label !== undefined && label !== '' ? label : key;
  }

  colourOf(key: string): string {
    // Segments written before they kept ids carry a label; they take that speaker's colour.
    return this.colourOfId.get(key) ?? this.colourOfLabel.get(key) ?? this.palette.colorOf(key);
  }

  colourOfSpeaker(s: Speaker): string {
    return this.colourOf(s.id !== '' ? s.id : s.label);
  }

  /** Runs of one speaker's segments, each titled with its label. */
  groups(segments: readonly TranscriptSegment[]): TranscriptGroup[] {
    return speakerGroups(segments).map((g) => ({
      key: g.speakerId,
      label: this.labelOf(g.speakerId),
      colour: this.colourOf(g.speakerId),
      own: g.speakerId === OWN_SPEAKER_ID,
      segments: g.segments,
    }));
  }
}

/** The groups a transcript is shown in. */
export function transcriptGroups(segments: readonly TranscriptSegment[], speakers: readonly Speaker[] = []): TranscriptGroup[] {
  return new SpeakerDirectory(speakers, segments).groups(segments);
}

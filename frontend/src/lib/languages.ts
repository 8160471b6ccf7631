// The languages a recording can be transcribed in, as the Record view and the settings
// offer them: one list, so a language chosen in one place is offered in the other.

export const LANGUAGES: readonly { value: string; label: string }[] = [
  { value: 'auto', label: 'Auto-detect' },
  { value: 'en', label: 'English' },
  { value: 'de', label: 'German' },
  { value: 'fr', label: 'French' },
  { value: 'es', label: 'Spanish' },
  { value: 'nl', label: 'Dutch' },
  { value: 'ja', label: 'Japanese' },
  { value: 'zh', label: 'Chinese' },
  { value: 'ko', label: 'Korean' },
  { value: 'pt', label: 'Portuguese' },
  { value: 'ru', label: 'Russian' },
];

export interface LanguageChoice {
  options: { value: string; label: string }[];
  /** The model tells the language by itself: say so beside the choice. */
  detects: boolean;
}

const KNOWN_NAMES = new Map(LANGUAGES.map((l) => [l.value, l.label]));
const displayNames = typeof Intl.DisplayNames === 'function' ? new Intl.DisplayNames(['en'], { type: 'language' }) : null;

/** "de" -> "German"; a code no table knows stays as it is. */
export function languageName(code: string): string {
  const known = KNOWN_NAMES.get(code);
  if (known) return known;
  try {
    const name = displayNames?.of(code);
    if (name && name !== code) return name;
  } catch {
    // Not a code the browser can name.
  }
  return code;
}

/**
 * The languages to offer for a model: only those it transcribes; "Auto-detect" first when
 * it knows more than one (it tells them apart by itself). Without a model (none installed,
 * or the list not loaded yet) the usual list.
 */
export function languageChoice(model: { languages: string[] } | undefined): LanguageChoice {
  if (!model || model.languages.length === 0) return { options: [...LANGUAGES], detects: false };
  const named = model.languages.map((code) => ({ value: code, label: languageName(code) }));
  if (named.length === 1) return { options: named, detects: false };
  return { options: [{ value: 'auto', label: 'Auto-detect' }, ...named], detects: true };
}

/** The value a language choice shows: the current one when offered, else its first option. */
export function offeredLanguage(choice: LanguageChoice, current: string): string {
  return choice.options.some((o) => o.value === current) ? current : (choice.options[0]?.value ?? current);
}

/** What a model that detects the language says of it, beside the choice. */
export function detectsText(modelName: string): string {
  return `${modelName} detects the language by itself.`;
}

/** A model's languages as its row lists them: by name up to six, else their number. */
export function languagesText(codes: string[]): string {
  if (codes.length > 6) return `${codes.length} languages`;
  return codes.map(languageName).join(', ');
}

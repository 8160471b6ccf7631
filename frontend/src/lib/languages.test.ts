import { describe, expect, it } from 'vitest';
import { LANGUAGES, languageChoice, languageName, languagesText, offeredLanguage } from './languages';

describe('languages offered for a model', () => {
  it.each([
    { what: 'no model known', model: undefined, values: LANGUAGES.map((l) => l.value), detects: false },
    { what: 'a model without a list', model: { languages: [] }, values: LANGUAGES.map((l) => l.value), detects: false },
    { what: 'one language', model: { languages: ['en'] }, values: ['en'], detects: false },
    { what: 'several', model: { languages: ['zh', 'en'] }, values: ['auto', 'zh', 'en'], detects: true },
  ])('$what', ({ model, values, detects }) => {
    const choice = languageChoice(model);
    expect(choice.options.map((o) => o.value)).toEqual(values);
    expect(choice.detects).toBe(detects);
  });

  it('names the codes, the usual list by its own labels, others as the browser names them', () => {
    expect(['en', 'de', 'yue', 'haw', 'xx-not-a-code!'].map(languageName)).toEqual([
      'English',
      'German',
      'Cantonese',
      'Hawaiian',
      'xx-not-a-code!',
    ]);
  });

  it('keeps an offered choice and falls back to the first one otherwise', () => {
    const one = languageChoice({ languages: ['en'] });
    const many = languageChoice({ languages: ['de', 'fr'] });
    expect([offeredLanguage(one, 'auto'), offeredLanguage(one, 'en'), offeredLanguage(many, 'fr'), offeredLanguage(many, 'ja')]).toEqual([
      'en',
      'en',
      'fr',
      'auto',
    ]);
  });
});

describe('languagesText', () => {
  it.each([
    { codes: [], text: '' },
    { codes: ['en'], text: 'English' },
    { codes: ['zh', 'en', 'ja', 'ko', 'yue'], text: 'Chinese, English, Japanese, Korean, Cantonese' },
    { codes: Array.from({ length: 25 }, (_, i) => `l${i}`), text: '25 languages' },
  ])('$text', ({ codes, text }) => {
    expect(languagesText(codes)).toBe(text);
  });
});

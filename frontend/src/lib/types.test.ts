import { describe, expect, it } from 'vitest';
import {
  sessionIdOf,
  toGenerationComplete,
  toPreferences,
  toRecordingState,
  toRecordingStatus,
  toSegment,
  toSegments,
  toSession,
  toSessions,
} from './types';

describe('record normalisers', () => {
  it('fills every missing session key with an empty value', () => {
    expect(toSession({})).toEqual({
      id: '',
      title: '',
      summary: '',
      tags: [],
      language: '',
      createdAt: null,
      updatedAt: null,
      duration: 0,
      audioPath: '',
      videoPath: '',
      segments: [],
      speakers: [],
    });
  });

  it('keeps the values of a complete session', () => {
    const raw = {
      id: '20250301-140509',
      title: 'Standup',
      summary: 'Short.',
      tags: ['work'],
      language: 'en',
      createdAt: '2025-03-01T14:05:09.123456+01:00',
      updatedAt: '2025-03-01T14:15:00+01:00',
      duration: 12.5,
      audioPath: '/home/u/.config/vesko/sessions/20250301-140509/audio.wav',
      segments: [
        { text: 'hi', startTime: 0.5, endTime: 1.25, speakerId: 'speaker-0', source: 'microphone' },
        { text: 'yo', startTime: 2, endTime: 3 },
      ],
      speakers: [{ id: 'speaker-0', label: 'Speaker 1' }],
    };
    expect(toSession(raw)).toEqual({
      ...raw,
      videoPath: '',
      segments: [raw.segments[0], { ...raw.segments[1], speakerId: '' }],
    });
  });

  it('keeps a segment\'s source, and only a known one', () => {
    const sourceOf = (source: unknown) => toSession({ segments: [{ text: 'a', source }] })?.segments[0];
    for (const source of ['microphone', 'system', 'both']) expect(sourceOf(source)?.source).toBe(source);
    for (const source of ['speaker', 1, null, undefined]) expect(sourceOf(source)).not.toHaveProperty('source');
  });

  it('keeps the mark of a recovered session, and only a true one', () => {
    expect(toSession({ recovered: true })?.recovered).toBe(true);
    for (const recovered of [false, 'true', 1, null]) expect(toSession({ recovered })).not.toHaveProperty('recovered');
  });

  it.each([
    ['null record stays null', null],
    ['undefined record becomes null', undefined],
    ['a list is not a record', []],
    ['a text is not a record', 'x'],
  ])('%s', (_name, raw) => {
    expect(toSession(raw)).toBeNull();
    expect(toPreferences(raw)).toBeNull();
    expect(toSegment(raw)).toBeNull();
    expect(toRecordingState(raw)).toBeNull();
    expect(toRecordingStatus(raw)).toBeNull();
    expect(toGenerationComplete(raw)).toBeNull();
    expect(sessionIdOf(raw)).toBe('');
  });

  it.each([
    ['null', null],
    ['missing', undefined],
    ['not a list', 'x'],
  ])('a %s list becomes empty', (_name, raw) => {
    expect(toSessions(raw)).toEqual([]);
    expect(toSegments(raw)).toEqual([]);
    expect(toSession({ tags: raw, segments: raw, speakers: raw })).toMatchObject({ tags: [], segments: [], speakers: [] });
  });

  it('preferences get empty values, not the back-end defaults, except the summary keys and the meeting offer', () => {
    const p = toPreferences({ language: 'de' });
    expect(p).not.toBeNull();
    expect(Object.keys(p!)).toHaveLength(45);
    expect(p).toMatchObject({
      language: 'de',
      maxSpeakers: 0,
      ollamaUrl: '',
      diarizationEnabled: false,
      silenceThreshold: 0,
      titleSystemPrompt: '',
      contextLimit: 16384,
      summaryStyle: 'meeting',
      summaryInstructions: '',
      notesFolder: '',
      meetingOffersEnabled: true,
      ignoredMeetingApps: [],
      silenceStopMinutes: 0,
    });
    for (const [key, value] of Object.entries(p!)) {
      if (['language', 'contextLimit', 'summaryStyle', 'meetingOffersEnabled', 'ignoredMeetingApps'].includes(key)) continue;
      expect([0, '', false], key).toContain(value);
    }
  });

  it.each([
    { name: 'stored values are kept', raw: { meetingOffersEnabled: false, ignoredMeetingApps: ['Firefox'], silenceStopMinutes: 5 }, want: { meetingOffersEnabled: false, ignoredMeetingApps: ['Firefox'], silenceStopMinutes: 5 } },
    { name: 'wrong types: the offer stays off, names that are not texts are dropped', raw: { meetingOffersEnabled: 'yes', ignoredMeetingApps: ['Zoom', 3, null], silenceStopMinutes: '5' }, want: { meetingOffersEnabled: false, ignoredMeetingApps: ['Zoom'], silenceStopMinutes: 0 } },
  ])('meeting keys: $name', ({ raw, want }) => {
    expect(toPreferences(raw)).toMatchObject(want);
  });

  it.each([
    { name: 'stored values are kept', raw: { contextLimit: 65536, summaryStyle: 'interview', summaryInstructions: 'Name the decisions.' }, want: { contextLimit: 65536, summaryStyle: 'interview', summaryInstructions: 'Name the decisions.' } },
    { name: 'a limit not offered and a style not known stay as stored', raw: { contextLimit: 12000, summaryStyle: 'bullets' }, want: { contextLimit: 12000, summaryStyle: 'bullets', summaryInstructions: '' } },
    { name: 'empty or wrong-typed values take the defaults', raw: { contextLimit: 0, summaryStyle: '', summaryInstructions: 7 }, want: { contextLimit: 16384, summaryStyle: 'meeting', summaryInstructions: '' } },
    { name: 'a negative limit takes the default', raw: { contextLimit: -1 }, want: { contextLimit: 16384, summaryStyle: 'meeting', summaryInstructions: '' } },
    { name: 'a limit as text takes the default', raw: { contextLimit: '8192', summaryStyle: null }, want: { contextLimit: 16384, summaryStyle: 'meeting', summaryInstructions: '' } },
  ])('summary keys: $name', ({ raw, want }) => {
    expect(toPreferences(raw)).toMatchObject(want);
  });

  it.each([
    {
      name: 'recording state while idle (no sessionId key)',
      raw: { isRecording: false, duration: 0, audioLevel: 0.25 },
      want: { isRecording: false, duration: 0, audioLevel: 0.25, sessionId: '' },
    },
    {
      name: 'recording state while recording',
      raw: { isRecording: true, duration: 65.9, audioLevel: 0.5, sessionId: 's' },
      want: { isRecording: true, duration: 65.9, audioLevel: 0.5, sessionId: 's' },
    },
    { name: 'empty recording state', raw: {}, want: { isRecording: false, duration: 0, audioLevel: 0, sessionId: '' } },
  ])('$name', ({ raw, want }) => {
    expect(toRecordingState(raw)).toEqual(want);
  });

  it.each([
    {
      name: 'recording state of the recording service while recording',
      raw: { recording: true, sessionId: 's', startedAt: '2025-03-01T14:05:09+01:00', duration: 65.9, audioLevel: 0.5 },
      want: { recording: true, sessionId: 's', startedAt: '2025-03-01T14:05:09+01:00', duration: 65.9, audioLevel: 0.5 },
    },
    {
      name: 'recording state of the recording service while idle',
      raw: { recording: false, sessionId: '', startedAt: '', duration: 0, audioLevel: 0 },
      want: { recording: false, sessionId: '', startedAt: null, duration: 0, audioLevel: 0 },
    },
    // The audio service's key is not the recording service's.
    { name: 'an isRecording key is not recording', raw: { isRecording: true }, want: { recording: false, sessionId: '', startedAt: null, duration: 0, audioLevel: 0 } },
  ])('$name', ({ raw, want }) => {
    expect(toRecordingStatus(raw)).toEqual(want);
  });

  it.each([
    {
      name: 'complete generation',
      raw: { sessionId: 'S1', title: 'T', summary: 'S', tags: ['a', 'b'] },
      want: { sessionId: 'S1', title: 'T', summary: 'S', tags: ['a', 'b'] },
    },
    { name: 'null tags become an empty list', raw: { sessionId: 'S1', title: 'T', tags: null }, want: { sessionId: 'S1', title: 'T', summary: '', tags: [] } },
    { name: 'empty generation', raw: {}, want: { sessionId: '', title: '', summary: '', tags: [] } },
  ])('$name', ({ raw, want }) => {
    expect(toGenerationComplete(raw)).toEqual(want);
  });

  it.each([
    ['an id', { sessionId: 'S1', speakers: 2 }, 'S1'],
    ['no id', { speakers: 2 }, ''],
    ['an id that is not a text', { sessionId: 7 }, ''],
  ])('an event payload with %s names its session as %j', (_name, raw, want) => {
    expect(sessionIdOf(raw)).toBe(want);
  });
});

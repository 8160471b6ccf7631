// Page forms of the back-end records. Records arrive as JSON that may lack keys
// (the back end omits empty ones); the normalisers fill them with empty values so
// the views never meet undefined. They do not apply the back end's defaults, except
// for the summary keys below, whose empty values are not valid settings and would be
// saved back as they are.

type Raw = Record<string, unknown>;

function isRecord(v: unknown): v is Raw {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export function bool(v: unknown): boolean {
  return typeof v === 'boolean' ? v : false;
}

/** RFC 3339 text as sent by the back end, or null when absent. */
export function time(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

export function strList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

/** A list of records; a null list becomes empty and entries that are not records are dropped. */
export function recordList<T>(v: unknown, normalise: (r: Raw) => T): T[] {
  return Array.isArray(v) ? v.filter(isRecord).map(normalise) : [];
}

/** Wraps a record normaliser so that a null (or non-object) record stays null. */
function nullable<T>(normalise: (r: Raw) => T): (v: unknown) => T | null {
  return (v) => (isRecord(v) ? normalise(v) : null);
}

export interface TranscriptSegment {
  text: string;
  startTime: number;
  endTime: number;
  speakerId: string;
  /** Corrected by a person; absent when not. */
  edited?: boolean;
  /** Where it was heard; absent in recordings without system audio. */
  source?: SegmentSource;
}

/** The microphone (this computer's user), the system audio (the far side of a call), or both at once. */
export type SegmentSource = 'microphone' | 'system' | 'both';
const SOURCES: readonly string[] = ['microphone', 'system', 'both'];

export interface Speaker {
  id: string;
  label: string;
}

export interface Session {
  id: string;
  title: string;
  summary: string;
  tags: string[];
  language: string;
  createdAt: string | null;
  updatedAt: string | null;
  duration: number;
  audioPath: string;
  videoPath: string;
  segments: TranscriptSegment[];
  speakers: Speaker[];
  /** Saved from a recording a crash cut short; absent otherwise. Kept so a save sends it back. */
  recovered?: true;
}

/** One line of the sessions list: what the list shows, without the transcript. */
export interface SessionSummary {
  id: string;
  title: string;
  createdAt: string | null;
  duration: number;
  tags: string[];
  speakerCount: number;
  segmentCount: number;
  /** Text around the first hit when the query matched a segment only, else "". */
  snippet: string;
  /** The index of the segment the snippet is from; absent without a snippet. */
  hitSegment?: number;
}

export interface Preferences {
  inputDeviceId: string;
  loopbackDeviceId: string;
  silenceThreshold: number;
  minSpeechDuration: number;
  asrModelId: string;
  language: string;
  ollamaUrl: string;
  ollamaModel: string;
  cloudApiKey: string;
  cloudModel: string;
  diarizationEnabled: boolean;
  minSpeakers: number;
  maxSpeakers: number;
  clusterThreshold: number;
  systemAudioEnabled: boolean;
  saveAudioEnabled: boolean;
  autoGenerateTitle: boolean;
  autoGenerateSummary: boolean;
  autoGenerateTags: boolean;
  summaryDetailLevel: string;
  summaryLanguage: string;
  titleSystemPrompt: string;
  titleUserPrompt: string;
  summarySystemPrompt: string;
  summaryUserPrompt: string;
  tagsSystemPrompt: string;
  tagsUserPrompt: string;
  combinedSystemPrompt: string;
  combinedUserPrompt: string;
  retentionDays: number;
  screenRecordingEnabled: boolean;
  screenshotEnabled: boolean;
  screenshotIntervalSec: number;
  screenRecordingFps: number;
  showAppShortcut: string;
  pushToTalkShortcut: string;
  /** Tokens the model reads at once; a longer transcript is summarized in parts. */
  contextLimit: number;
  /** "meeting", "lecture" or "interview". */
  summaryStyle: string;
  /** Free text added to the built-in prompt. */
  summaryInstructions: string;
  /** Folder that receives a Markdown note of each session; "" = off. "~/" is the home. */
  notesFolder: string;
  /** The label of the microphone's one voice in a call; "" = "You". */
  yourName: string;
  /** Terms the recognizer should favour, one per line, an optional ":boost" after each. */
  vocabulary: string;
  /** Offer to record when another program opens a microphone. */
  meetingOffersEnabled: boolean;
  /** Programs never offered, as their streams name them. */
  ignoredMeetingApps: string[];
  /** A recording stops after this many minutes without sound; 0 = never. */
  silenceStopMinutes: number;
}

/** The back end's values for the summary keys a stored record lacks. */
export const SUMMARY_DEFAULTS = {
  contextLimit: 16384,
  summaryStyle: 'meeting',
  summaryInstructions: '',
} as const satisfies Pick<Preferences, 'contextLimit' | 'summaryStyle' | 'summaryInstructions'>;

export interface RecordingState {
  isRecording: boolean;
  duration: number;
  audioLevel: number;
  sessionId: string;
}

/** RecordingService.GetState: the recording the back end runs, whoever started it. */
export interface RecordingStatus {
  recording: boolean;
  /** "" when none runs. */
  sessionId: string;
  startedAt: string | null;
  duration: number;
  audioLevel: number;
}

/** Title, summary and tags of a session as stored after a generation. */
export interface GeneratedFields {
  title: string;
  summary: string;
  tags: string[];
}

/** Payload of "generation:complete". */
export interface GenerationComplete extends GeneratedFields {
  sessionId: string;
}

/** Payload of "generation:progress": a long transcript summarized part by part, from part 1. */
export interface GenerationProgress {
  sessionId: string;
  part: number;
  parts: number;
}

export interface AudioDevice {
  id: string;
  name: string;
  isInput: boolean;
  isLoopback: boolean;
}

export interface ASRModel {
  id: string;
  name: string;
  description: string;
  size: number;
  language: string;
  streaming: boolean;
  installed: boolean;
  /** "whisper", "transducer", "moonshine", "sense-voice" or "streaming". */
  kind: string;
  /** Codes of the languages it transcribes. */
  languages: string[];
}

export interface LLMModel {
  id: string;
  name: string;
  description: string;
  size: number;
  installed: boolean;
}

export interface VoiceProfile {
  id: string;
  name: string;
  createdAt: string | null;
}

/** Payload of "model:download-progress", "ollama:download-progress" and "llm:pull-progress". */
export interface DownloadProgress {
  modelId: string;
  progress: number;
  bytesDone: number;
  bytesTotal: number;
  status: string;
  error: string;
}

function segmentFrom(r: Raw): TranscriptSegment {
  return {
    text: str(r.text),
    startTime: num(r.startTime),
    endTime: num(r.endTime),
    speakerId: str(r.speakerId),
    ...(r.edited === true ? { edited: true } : {}),
    ...(typeof r.source === 'string' && SOURCES.includes(r.source) ? { source: r.source as SegmentSource } : {}),
  };
}

function speakerFrom(r: Raw): Speaker {
  return { id: str(r.id), label: str(r.label) };
}

function sessionFrom(r: Raw): Session {
  return {
    id: str(r.id),
    title: str(r.title),
    summary: str(r.summary),
    tags: strList(r.tags),
    language: str(r.language),
    createdAt: time(r.createdAt),
    updatedAt: time(r.updatedAt),
    duration: num(r.duration),
    audioPath: str(r.audioPath),
    videoPath: str(r.videoPath),
    segments: recordList(r.segments, segmentFrom),
    speakers: recordList(r.speakers, speakerFrom),
    ...(r.recovered === true ? { recovered: true as const } : {}),
  };
}

function summaryFrom(r: Raw): SessionSummary {
  return {
    id: str(r.id),
    title: str(r.title),
    createdAt: time(r.createdAt),
    duration: num(r.duration),
    tags: strList(r.tags),
    speakerCount: num(r.speakerCount),
    segmentCount: num(r.segmentCount),
    snippet: str(r.snippet),
    ...(Number.isInteger(r.hitSegment) && (r.hitSegment as number) >= 0 ? { hitSegment: r.hitSegment as number } : {}),
  };
}

function preferencesFrom(r: Raw): Preferences {
  return {
    inputDeviceId: str(r.inputDeviceId),
    loopbackDeviceId: str(r.loopbackDeviceId),
    silenceThreshold: num(r.silenceThreshold),
    minSpeechDuration: num(r.minSpeechDuration),
    asrModelId: str(r.asrModelId),
    language: str(r.language),
    ollamaUrl: str(r.ollamaUrl),
    ollamaModel: str(r.ollamaModel),
    cloudApiKey: str(r.cloudApiKey),
    cloudModel: str(r.cloudModel),
    diarizationEnabled: bool(r.diarizationEnabled),
    minSpeakers: num(r.minSpeakers),
    maxSpeakers: num(r.maxSpeakers),
    clusterThreshold: num(r.clusterThreshold),
    systemAudioEnabled: bool(r.systemAudioEnabled),
    saveAudioEnabled: bool(r.saveAudioEnabled),
    autoGenerateTitle: bool(r.autoGenerateTitle),
    autoGenerateSummary: bool(r.autoGenerateSummary),
    autoGenerateTags: bool(r.autoGenerateTags),
    summaryDetailLevel: str(r.summaryDetailLevel),
    summaryLanguage: str(r.summaryLanguage),
    titleSystemPrompt: str(r.titleSystemPrompt),
    titleUserPrompt: str(r.titleUserPrompt),
    summarySystemPrompt: str(r.summarySystemPrompt),
    summaryUserPrompt: str(r.summaryUserPrompt),
    tagsSystemPrompt: str(r.tagsSystemPrompt),
    tagsUserPrompt: str(r.tagsUserPrompt),
    combinedSystemPrompt: str(r.combinedSystemPrompt),
    combinedUserPrompt: str(r.combinedUserPrompt),
    retentionDays: num(r.retentionDays),
    screenRecordingEnabled: bool(r.screenRecordingEnabled),
    screenshotEnabled: bool(r.screenshotEnabled),
    screenshotIntervalSec: num(r.screenshotIntervalSec),
    screenRecordingFps: num(r.screenRecordingFps),
    showAppShortcut: str(r.showAppShortcut),
    pushToTalkShortcut: str(r.pushToTalkShortcut),
    contextLimit: num(r.contextLimit) > 0 ? num(r.contextLimit) : SUMMARY_DEFAULTS.contextLimit,
    summaryStyle: str(r.summaryStyle) || SUMMARY_DEFAULTS.summaryStyle,
    summaryInstructions: str(r.summaryInstructions),
    notesFolder: str(r.notesFolder),
    yourName: str(r.yourName),
    vocabulary: str(r.vocabulary),
    // On unless the stored record says otherwise.
    meetingOffersEnabled: r.meetingOffersEnabled === undefined ? true : bool(r.meetingOffersEnabled),
    ignoredMeetingApps: strList(r.ignoredMeetingApps),
    silenceStopMinutes: num(r.silenceStopMinutes),
  };
}

function recordingStateFrom(r: Raw): RecordingState {
  return {
    isRecording: bool(r.isRecording),
    duration: num(r.duration),
    audioLevel: num(r.audioLevel),
    sessionId: str(r.sessionId),
  };
}

function recordingStatusFrom(r: Raw): RecordingStatus {
  return {
    recording: bool(r.recording),
    sessionId: str(r.sessionId),
    startedAt: time(r.startedAt),
    duration: num(r.duration),
    audioLevel: num(r.audioLevel),
  };
}

function generationCompleteFrom(r: Raw): GenerationComplete {
  return { sessionId: str(r.sessionId), title: str(r.title), summary: str(r.summary), tags: strList(r.tags) };
}

function generationProgressFrom(r: Raw): GenerationProgress {
  return { sessionId: str(r.sessionId), part: num(r.part), parts: num(r.parts) };
}

function audioDeviceFrom(r: Raw): AudioDevice {
  return { id: str(r.id), name: str(r.name), isInput: bool(r.isInput), isLoopback: bool(r.isLoopback) };
}

function asrModelFrom(r: Raw): ASRModel {
  return {
    id: str(r.id),
    name: str(r.name),
    description: str(r.description),
    size: num(r.size),
    language: str(r.language),
    streaming: bool(r.streaming),
    installed: bool(r.installed),
    kind: str(r.kind),
    languages: strList(r.languages),
  };
}

function llmModelFrom(r: Raw): LLMModel {
  return {
    id: str(r.id),
    name: str(r.name),
    description: str(r.description),
    size: num(r.size),
    installed: bool(r.installed),
  };
}

// The embedding stays behind: the page never shows it, and it is the bulk of the record.
function voiceProfileFrom(r: Raw): VoiceProfile {
  return { id: str(r.id), name: str(r.name), createdAt: time(r.createdAt) };
}

function downloadProgressFrom(r: Raw): DownloadProgress {
  return {
    modelId: str(r.modelId),
    progress: num(r.progress),
    bytesDone: num(r.bytesDone),
    bytesTotal: num(r.bytesTotal),
    status: str(r.status),
    error: str(r.error),
  };
}

export const toSegment = nullable(segmentFrom);
export const toSpeaker = nullable(speakerFrom);
export const toSession = nullable(sessionFrom);
export const toPreferences = nullable(preferencesFrom);
export const toRecordingState = nullable(recordingStateFrom);
export const toRecordingStatus = nullable(recordingStatusFrom);
export const toGenerationComplete = nullable(generationCompleteFrom);
export const toGenerationProgress = nullable(generationProgressFrom);

/** Sound the recording misses, as "audio:warning" tells it; outputs by the names people see. */
export type SoundWarning =
  | { kind: 'system-audio-elsewhere'; recording: string; playing: string }
  | { kind: 'microphone-silent' };

/** An "audio:warning" payload, or null when it is not one the page knows. */
export function toSoundWarning(v: unknown): SoundWarning | null {
  if (!isRecord(v)) return null;
  if (v.kind === 'microphone-silent') return { kind: 'microphone-silent' };
  if (v.kind === 'system-audio-elsewhere') {
    return { kind: 'system-audio-elsewhere', recording: str(v.recording), playing: str(v.playing) };
  }
  return null;
}

/** The warning kind an "audio:warning-cleared" payload names, or "". */
export function warningKindOf(v: unknown): string {
  return isRecord(v) ? str(v.kind) : '';
}

/** The session an event is about ({"sessionId"} payloads), or "" when it names none. */
export function sessionIdOf(data: unknown): string {
  return isRecord(data) ? str(data.sessionId) : '';
}

export const toSegments = (v: unknown): TranscriptSegment[] => recordList(v, segmentFrom);
export const toSpeakers = (v: unknown): Speaker[] => recordList(v, speakerFrom);
export const toSessions = (v: unknown): Session[] => recordList(v, sessionFrom);
export const toDownloadProgress = nullable(downloadProgressFrom);
export const toAudioDevices = (v: unknown): AudioDevice[] => recordList(v, audioDeviceFrom);
export const toASRModels = (v: unknown): ASRModel[] => recordList(v, asrModelFrom);
export const toLLMModels = (v: unknown): LLMModel[] => recordList(v, llmModelFrom);
/** Voice profiles; null entries are dropped. */
export const toVoiceProfiles = (v: unknown): VoiceProfile[] => recordList(v, voiceProfileFrom);
export const toVoiceProfile = nullable(voiceProfileFrom);
export const toSessionSummaries = (v: unknown): SessionSummary[] => recordList(v, summaryFrom);

// The sessions list a page at a time against a stand-in shell: "loading" until the first
// answer, rows fetched as they come into view (one call per span, none while a new
// question is out), a search superseded by a newer one dropped without a word, and a
// list made again when the sessions changed under it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, deferred, pagedList, runtimeError, settle } from '../test/fake-shell';
import { SessionList } from './session-list.svelte';

const LIST = 'SessionService.ListSessionPage';
const line = (i: number) => ({ id: `S${i}`, title: `Session ${i}`, createdAt: null, duration: 0, tags: [], speakerCount: 0, segmentCount: 0, snippet: '' });
const many = (n: number) => Array.from({ length: n }, (_, i) => line(i));

let shell: FakeShell;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  shell = new FakeShell();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
  delete window.vesko;
});

const pagesAsked = () => shell.callsOf(LIST).map((a) => a.slice(2));
const titles = (list: SessionList, from: number, to: number) => list.rows.slice(from, to).map((r) => r?.title ?? null);

describe('SessionList', () => {
  it('is loading until the first answer, then holds a row per match with the first page filled', async () => {
    const answer = deferred<unknown>();
    shell.handle(LIST, () => answer.promise);
    const list = new SessionList();
    void list.load(true);
    await settle();
    expect(list.loading).toBe(true);
    answer.resolve({ total: 250, offset: 0, items: many(100) });
    await settle();
    expect(list.loading).toBe(false);
    expect(list.total).toBe(250);
    expect(list.rows).toHaveLength(250);
    expect(titles(list, 98, 101)).toEqual(['Session 98', 'Session 99', null]);
    expect(pagesAsked()).toEqual([[0, 100]]);
  });

  it('fetches the rows that come into view as whole pages, once, and never while a new question is out', async () => {
    shell.handle(LIST, pagedList(() => many(1000)));
    const list = new SessionList();
    await list.load(true);
    list.show(450, 470);
    list.show(455, 475); // the same span is on its way
    await settle();
    expect(titles(list, 450, 452)).toEqual(['Session 450', 'Session 451']);
    list.show(190, 320);
    await settle();
    expect(pagesAsked()).toEqual([
      [0, 100],
      [400, 100],
      [100, 300],
    ]);
    list.show(0, 10); // all there
    await settle();
    expect(pagesAsked()).toHaveLength(3);

    const answer = deferred<unknown>();
    const rest = pagedList(() => many(900));
    shell.handle(LIST, (...args) => (args[2] === 0 ? answer.promise : rest(...args)));
    list.search('x');
    list.show(800, 810);
    await settle();
    expect(pagesAsked()).toHaveLength(4);
    answer.resolve({ total: 900, offset: 0, items: many(100) });
    await settle();
    // The new list asks for what is in view of it.
    expect(pagesAsked().at(-1)).toEqual([800, 100]);
    expect(titles(list, 800, 801)).toEqual(['Session 800']);
  });

  it('drops a search superseded by a newer one without a word, and shows the newer', async () => {
    const older = deferred<unknown>();
    shell.handle(LIST, (q) => (q === 'b' ? older.promise : { total: 1, offset: 0, items: [line(7)] }));
    const list = new SessionList();
    list.search('b');
    list.search('bu');
    await settle();
    older.reject(runtimeError('search superseded by a newer one'));
    await settle();
    expect(list.listQuery).toBe('bu');
    expect(titles(list, 0, 1)).toEqual(['Session 7']);
    expect(errors).not.toHaveBeenCalled();

    shell.handle(LIST, () => Promise.reject(runtimeError('boom')));
    list.search('bud');
    await settle();
    expect(errors).toHaveBeenCalledTimes(1);
    expect(list.listQuery).toBe('bu');
  });

  it('makes the list again where it is shown when a page finds the sessions changed', async () => {
    let all = many(300);
    shell.handle(LIST, pagedList(() => all));
    const list = new SessionList();
    await list.load(true);
    all = many(299);
    list.show(200, 210);
    await settle();
    expect(list.total).toBe(299);
    expect(titles(list, 200, 201)).toEqual(['Session 200']);
    expect(pagesAsked()).toEqual([
      [0, 100],
      [200, 100],
      [200, 100],
    ]);
  });
});

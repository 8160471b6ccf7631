// The sessions list of the Sessions view: the search, the tag filter and the tags to
// filter by. Every keystroke asks again; an answer older than one shown is dropped.

import { call } from './bridge';
import { ReplyOrder, listMethod, summaryOf } from './sessions';
import { strList, toSessionSummaries, toSessions, type SessionSummary } from './types';

const TAG = '[SessionsView]';

export class SessionList {
  sessions = $state.raw<SessionSummary[]>([]);
  /** The query the shown list answers, for marking its hits. */
  listQuery = $state('');
  searchQuery = $state('');
  selectedTag = $state('');
  allTags = $state.raw<string[]>([]);
  /** Set by the view: a list for a new query or tag is shown from its top. */
  onNewQuery: () => void = () => {};

  private readonly method = listMethod();
  private readonly order = new ReplyOrder();
  private discarded = false;

  async load(fromTop = false): Promise<void> {
    const ticket = this.order.issue();
    const query = this.searchQuery;
    try {
      const list = await this.fetch(query, this.selectedTag);
      // An answer older than the one shown would put a stale list back.
      if (this.discarded || !this.order.accept(ticket)) return;
      this.sessions = list;
      this.listQuery = query;
      if (fromTop) this.onNewQuery();
    } catch (e) {
      console.error(`${TAG} Failed to load sessions:`, e);
    }
  }

  async loadTags(): Promise<void> {
    try {
      const tags = strList(await call<unknown>('SessionService', 'GetAllTags'));
      if (this.discarded) return;
      this.allTags = tags;
      // A filter by a tag that no session has any more could not be cleared: its row is gone.
      const tag = this.selectedTag.toLowerCase();
      if (tag !== '' && !tags.some((t) => t.toLowerCase() === tag)) this.chooseTag('');
    } catch (e) {
      console.error(`${TAG} Failed to load tags:`, e);
    }
  }

  /** The list and the tags again, after a change to the sessions. */
  refresh(): Promise<void> {
    return Promise.all([this.load(), this.loadTags()]).then(() => {});
  }

  search(query: string): void {
    this.searchQuery = query;
    void this.load(true);
  }

  chooseTag(tag: string): void {
    this.selectedTag = tag;
    void this.load(true);
  }

  destroy(): void {
    this.discarded = true;
  }

  private async fetch(query: string, tag: string): Promise<SessionSummary[]> {
    const result = await call<unknown>('SessionService', this.method, query, tag);
    return this.method === 'ListSessions' ? toSessions(result).map(summaryOf) : toSessionSummaries(result);
  }
}

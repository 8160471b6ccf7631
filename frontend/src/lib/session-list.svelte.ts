// The sessions list of the Sessions view: the search, the tag filter and the tags to
// filter by. The list holds a row for every match, fetched a page at a time as the
// rows come into view; every keystroke asks again, and the newest question wins (the
// back end ends a search that a newer call supersedes).

import { call } from './bridge';
import {
  PAGE_SIZE,
  ReplyOrder,
  listMethod,
  missingSpan,
  summaryOf,
  toSessionPage,
  withPage,
  type SessionPage,
} from './sessions';
import { strList, toSessionSummaries, toSessions, type SessionSummary } from './types';

const TAG = '[SessionsView]';
const SUPERSEDED = 'search superseded by a newer one';

const superseded = (e: unknown) => e instanceof Error && e.message === SUPERSEDED;

export class SessionList {
  /** One entry per match; null for a row whose page has not arrived yet. */
  rows = $state.raw<(SessionSummary | null)[]>([]);
  /** How many sessions match the shown list's query and tag. */
  total = $state(0);
  /** True until the first answer: the back end may still be reading the sessions. */
  loading = $state(true);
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
  // The shown list's question and its ticket; pages are fetched only for it.
  private shown = { ticket: 0, query: '', tag: '' };
  private pendingLoads = 0;
  private fetching: { offset: number; limit: number; ticket: number } | null = null;
  private wanted = { start: 0, end: 0 };

  async load(fromTop = false): Promise<void> {
    const ticket = this.order.issue();
    const query = this.searchQuery;
    const tag = this.selectedTag;
    // Where the list is scrolled to stays in view on a refresh.
    const from = fromTop ? 0 : Math.floor(this.wanted.start / PAGE_SIZE) * PAGE_SIZE;
    this.pendingLoads++;
    try {
      const page = await this.fetch(query, tag, from, Math.max(PAGE_SIZE, this.wanted.end - from));
      // An answer older than the one shown would put a stale list back.
      if (this.discarded || !this.order.accept(ticket)) return;
      this.shown = { ticket, query, tag };
      this.fetching = null;
      this.rows = withPage(new Array<SessionSummary | null>(page.total).fill(null), page.offset, page.items);
      this.total = page.total;
      this.listQuery = query;
      this.loading = false;
      if (fromTop) this.onNewQuery();
    } catch (e) {
      if (!superseded(e)) console.error(`${TAG} Failed to load sessions:`, e);
    } finally {
      this.pendingLoads--;
    }
    if (!this.discarded && this.pendingLoads === 0) this.show(this.wanted.start, this.wanted.end);
  }

  /** Rows start .. end - 1 are in view: fetches those not there yet. */
  show(start: number, end: number): void {
    this.wanted = { start, end };
    // A new question is on its way; its answer asks again for what is missing.
    if (this.discarded || this.pendingLoads > 0 || this.fetching) return;
    const span = missingSpan(this.rows, start, end);
    if (!span) return;
    void this.fetchRows(span.offset, span.limit);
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

  private async fetchRows(offset: number, limit: number): Promise<void> {
    const { ticket, query, tag } = this.shown;
    this.fetching = { offset, limit, ticket };
    let page: SessionPage | null = null;
    try {
      page = await this.fetch(query, tag, offset, limit);
    } catch (e) {
      if (!superseded(e)) console.error(`${TAG} Failed to load sessions:`, e);
    }
    if (this.fetching?.ticket === ticket && this.fetching.offset === offset) this.fetching = null;
    if (this.discarded || this.shown.ticket !== ticket || !page) return;
    if (page.total !== this.total) {
      // The sessions changed since the list was made: make it again where it is.
      void this.load();
      return;
    }
    this.rows = withPage(this.rows, page.offset, page.items);
    // Only an answer that brought what was asked may lead to the next question.
    if (page.offset === offset && page.items.length > 0) this.show(this.wanted.start, this.wanted.end);
  }

  private async fetch(query: string, tag: string, offset: number, limit: number): Promise<SessionPage> {
    if (this.method === 'ListSessionPage') {
      return toSessionPage(await call<unknown>('SessionService', 'ListSessionPage', query, tag, offset, limit));
    }
    const result = await call<unknown>('SessionService', this.method, query, tag);
    const items = this.method === 'ListSessions' ? toSessions(result).map(summaryOf) : toSessionSummaries(result);
    return { total: items.length, offset: 0, items };
  }
}

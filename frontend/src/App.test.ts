import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import App from './App.svelte';

let startDrag: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  startDrag = vi.fn<() => void>();
  window.vesko = { call: vi.fn().mockResolvedValue(null), on: vi.fn(() => () => {}), startDrag };
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.vesko;
});

const views = ['record-view', 'sessions-view', 'settings-view'];

function shownViews(): string[] {
  return views.filter((id) => screen.queryByTestId(id) !== null);
}

describe('App', () => {
  it('opens on the Record tab', () => {
    render(App);
    expect(screen.getByTestId('titlebar').textContent).toContain('Vesko');
    expect(shownViews()).toEqual(['record-view']);
    expect(screen.getByTestId('tab-record').getAttribute('aria-selected')).toBe('true');
    expect(screen.getByTestId('tab-sessions').getAttribute('aria-selected')).toBe('false');
  });

  it('shows only the active view, discards the others and rebuilds on return', async () => {
    render(App);
    const firstRecord = screen.getByTestId('record-view');

    await fireEvent.click(screen.getByTestId('tab-sessions'));
    expect(shownViews()).toEqual(['sessions-view']);
    expect(firstRecord.isConnected).toBe(false);
    expect(screen.getByTestId('tab-sessions').classList.contains('active')).toBe(true);
    expect(screen.getByTestId('tab-record').classList.contains('active')).toBe(false);

    await fireEvent.click(screen.getByTestId('tab-settings'));
    expect(shownViews()).toEqual(['settings-view']);

    await fireEvent.click(screen.getByTestId('tab-record'));
    expect(shownViews()).toEqual(['record-view']);
    expect(screen.getByTestId('record-view')).not.toBe(firstRecord);
  });

  it('logs tab switches with the App tag', async () => {
    render(App);
    await fireEvent.click(screen.getByTestId('tab-settings'));
    expect(console.log).toHaveBeenCalledWith(expect.stringMatching(/^\[App\] .*settings/));
  });

  it.each([
    { name: 'primary press on the title bar drags', target: 'titlebar', button: 0, drags: true },
    { name: 'primary press on the title text drags', target: 'title', button: 0, drags: true },
    { name: 'secondary press does not drag', target: 'titlebar', button: 2, drags: false },
    { name: 'press on a tab button does not drag', target: 'tab-sessions', button: 0, drags: false },
  ])('$name', async ({ target, button, drags }) => {
    render(App);
    const el =
      target === 'title'
        ? screen.getByText('Vesko')
        : screen.getByTestId(target);
    await fireEvent.mouseDown(el, { button });
    expect(startDrag).toHaveBeenCalledTimes(drags ? 1 : 0);
  });
});

// The conversation list: newest first, previews, unread badges.
import { listStamp } from '../text';
import type { ConvoSummary } from '../types';

export function ConvoList({ convos, openId, onOpen }: { convos: ConvoSummary[]; openId: string | null; onOpen: (id: string) => void }) {
  const sorted = [...convos].sort((a, b) => b.updated - a.updated);
  if (sorted.length === 0) {
    return (
      <div class="list">
        <p class="empty muted">No conversations yet. Start one with someone's @name, or invite someone with your QR code.</p>
      </div>
    );
  }
  // One row is in the Tab order (the open one, else the newest); the arrow
  // keys, Home and End move between rows, Enter or Space opens one.
  const current = sorted.some((c) => c.id === openId) ? openId : sorted[0]!.id;
  const onKeyDown = (e: KeyboardEvent) => {
    const rows = Array.from((e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('.item'));
    const at = rows.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    const to =
      e.key === 'ArrowDown' ? Math.min(at + 1, rows.length - 1)
      : e.key === 'ArrowUp' ? Math.max(at - 1, 0)
      : e.key === 'Home' ? 0
      : e.key === 'End' ? rows.length - 1
      : -1;
    if (to < 0) return;
    e.preventDefault();
    rows[to]!.focus();
  };
  return (
    <nav class="list" aria-label="Conversation list" onKeyDown={onKeyDown}>
      {sorted.map((c) => {
        const preview = c.request ? 'Message request' : c.last ? <bdi>{c.last.text}</bdi> : '';
        const you = !c.request && c.last && c.last.mine && !c.last.note ? 'You: ' : '';
        return (
          <button key={c.id} class="item" aria-current={c.id === openId ? 'true' : undefined}
            tabIndex={c.id === current ? 0 : -1} onClick={() => onOpen(c.id)}>
            <div class="top">
              <span class="title">{c.kind === 'group' ? '👥 ' : ''}<bdi>{c.title}</bdi></span>
              {c.last && <span class="muted small">{listStamp(c.last.t)}</span>}
            </div>
            <div class="bottom">
              <span class="preview muted small">{you}{preview}</span>
              {c.unread > 0 && <span class="badge" aria-label={c.unread + ' unread'}>{c.unread}</span>}
            </div>
          </button>
        );
      })}
    </nav>
  );
}

// The conversation list: newest first, previews, unread badges.
import { clock } from '../text';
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
  return (
    <nav class="list" aria-label="Conversation list">
      {sorted.map((c) => {
        const preview = c.request
          ? 'Message request'
          : c.last
            ? (c.last.mine && !c.last.note ? 'You: ' : '') + c.last.text
            : '';
        return (
          <button key={c.id} class="item" aria-current={c.id === openId ? 'true' : undefined} onClick={() => onOpen(c.id)}>
            <div class="top">
              <span class="title">{(c.kind === 'group' ? '👥 ' : '') + c.title}</span>
              {c.last && <span class="muted small">{clock(c.last.t)}</span>}
            </div>
            <div class="bottom">
              <span class="preview muted small">{preview}</span>
              {c.unread > 0 && <span class="badge" aria-label={c.unread + ' unread'}>{c.unread}</span>}
            </div>
          </button>
        );
      })}
    </nav>
  );
}

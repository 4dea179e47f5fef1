// The messages of the open conversation, held by the page: the newest page
// fetched again whenever the conversation changes, older pages fetched as the
// reader scrolls up.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../bridge';
import type { ConvoSummary, Message } from '../types';

const PAGE = 200;

/**
 * Merges the newest page into the messages held: older messages held before
 * the page's first one stay, the page replaces the rest (states change,
 * the timer removes messages).
 */
function mergeNewest(held: Message[], page: Message[]): Message[] {
  if (page.length === 0) return page;
  const i = held.findIndex((m) => m.id === page[0]!.id);
  return i > 0 ? held.slice(0, i).concat(page) : page;
}

/** The messages held, the function that fetches an older page, and why the last fetch failed. */
export function useMessages(convo: ConvoSummary) {
  const [msgs, setMsgs] = useState<Message[]>([]);
  const [more, setMore] = useState(false);
  const [error, setError] = useState('');
  const loadingOlder = useRef(false);

  const loadOlder = () => {
    if (!more || loadingOlder.current || msgs.length === 0) return;
    loadingOlder.current = true;
    call('messages', { convo: convo.id, before: msgs[0]!.id, limit: PAGE })
      .then((r) => {
        setMsgs((held) => r.messages.concat(held));
        setMore(r.more);
        setError('');
      })
      .catch((e: Error) => setError(e.message))
      .finally(() => {
        loadingOlder.current = false;
      });
  };

  // A message added or removed, or a delivery mark set, changes the summary.
  useEffect(() => {
    let live = true;
    call('messages', { convo: convo.id, limit: PAGE })
      .then((r) => {
        if (!live) return;
        setError('');
        setMsgs((held) => {
          const merged = mergeNewest(held, r.messages);
          if (merged === r.messages) setMore(r.more);
          return merged;
        });
      })
      .catch((e: Error) => live && setError(e.message));
    return () => {
      live = false;
    };
  }, [convo.id, convo.count, convo.updated, convo.sending, convo.failed]);

  return { msgs, loadOlder, error };
}

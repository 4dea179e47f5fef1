// The members strip of a group for its admin: remove a member, add one.
import { useState } from 'preact/hooks';
import { call } from '../bridge';
import { personLabel } from '../text';
import type { ConvoSummary, Member } from '../types';

export function MembersStrip({ convo, others }: { convo: ConvoSummary; others: Member[] }) {
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const change = async (add: string[], remove: string[]) => {
    setError('');
    try {
      await call('changeMembers', { convo: convo.id, add, remove });
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    }
  };
  return (
    <div class="strip stack">
      <div class="row">
        {others.map((m) => (
          <span class="chip" key={m.owner}>
            <bdi>{personLabel(m.name, m.owner)}</bdi>
            <button class="link" aria-label={'remove ' + personLabel(m.name, m.owner)} onClick={() => void change([], [m.name])}>remove</button>
          </span>
        ))}
      </div>
      {convo.members.length + 1 < 4 && (
        <div>
          <label class="field-label" for="add-member">Add a member</label>
          <form class="row" onSubmit={async (e) => { e.preventDefault(); if (await change([name], [])) setName(''); }}>
            <input id="add-member" class="grow" placeholder="@name" value={name}
              onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
            <button type="submit" disabled={!name.trim()}>Add</button>
          </form>
        </div>
      )}
      {error && <p class="error small">{error}</p>}
    </div>
  );
}

// Compile-time checks of the typed bridge (run by `tsc --noEmit`, never
// executed): a method or a parameter the engine does not know, a missing or
// mistyped parameter, and a result read wrongly all fail to compile.
import { call } from '../src/bridge';

export async function checks(): Promise<void> {
  // @ts-expect-error an unknown method
  await call('sendMessage', { convo: 'd:00', text: 'hi' });
  // @ts-expect-error a misspelt parameter
  await call('setCover', { on: true, perday: 3 });
  // @ts-expect-error a parameter of another method
  await call('unblock', { convo: 'd:00' });
  // @ts-expect-error a required parameter left out
  await call('setNotify', { on: true });
  // @ts-expect-error a parameter of the wrong type
  await call('poolJoin', { days: '3' });
  // @ts-expect-error parameters for a method that has none
  await call('lock', { now: true });
  // @ts-expect-error the parameters of a method that needs some left out
  await call('markRead');
  // @ts-expect-error a member the result does not have
  (await call('unlock', { passcode: 'x' })).hasname;
  // @ts-expect-error the two forms of a picture mixed
  await call('qrDecode', { image: 'data:', width: 3 });

  // Optional parameters may be left out; so may the whole object when all are.
  await call('messages', { convo: 'd:00' });
  await call('poolInfo');
  await call('qrDecode', { rgba: '', width: 1, height: 1 });
  const ok: boolean = (await call('unlock', { passcode: 'x' })).ok;
  void ok;
}

// Notifications: the host shows them in the window; in the browser mode the
// page shows them itself with the web notification API. Failures count as
// refused and are never shown.
import { call, frontEnd } from './bridge';

export async function askPermission(ask: boolean): Promise<boolean> {
  try {
    if (frontEnd() === 'window') return (await call('requestNotifications')).granted;
    if (typeof Notification === 'undefined') return false;
    if (Notification.permission === 'granted') return true;
    if (!ask) return false;
    return (await Notification.requestPermission()) === 'granted';
  } catch {
    return false;
  }
}

export function showNotification(title: string, body: string): void {
  try {
    if (frontEnd() === 'window') {
      call('notify', { title, body }).catch(() => {});
    } else if (typeof Notification !== 'undefined' && Notification.permission === 'granted') {
      new Notification(title, { body, icon: '/icon.svg' });
    }
  } catch {
    // Dropped: a notification that cannot be shown is not an error for the user.
  }
}

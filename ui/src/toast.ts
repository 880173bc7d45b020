// Short messages in the corner, outside `app`, so renders leave them alone.
// They are not queued: a later one covers an earlier one until it goes.

export const TOAST_MS = 3500;
export const ERROR_TOAST_MS = 7000;

export function show_toast(text: string, is_error = false): void {
  const toast = document.createElement('div');
  toast.className = is_error ? 'toast err' : 'toast';
  toast.textContent = text;
  document.body.append(toast);
  setTimeout(() => toast.remove(), is_error ? ERROR_TOAST_MS : TOAST_MS);
}

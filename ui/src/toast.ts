// Short messages in the corner, outside `app`, so renders leave them alone.
// They are not queued: a new one takes the place of the one showing, which
// would otherwise stand half hidden behind it. Clicks go through a toast to
// whatever lies under it (the style sheet).

export const TOAST_MS = 3500;
export const ERROR_TOAST_MS = 7000;

let showing: { toast: HTMLElement; timer: ReturnType<typeof setTimeout> } | null = null;

export function show_toast(text: string, is_error = false): void {
  if (showing) {
    clearTimeout(showing.timer);
    showing.toast.remove();
  }
  const toast = document.createElement('div');
  toast.className = is_error ? 'toast err' : 'toast';
  toast.textContent = text;
  document.body.append(toast);
  const timer = setTimeout(() => {
    toast.remove();
    if (showing?.toast === toast) showing = null;
  }, is_error ? ERROR_TOAST_MS : TOAST_MS);
  showing = { toast, timer };
}

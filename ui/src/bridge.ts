// The page's only way out: the bridge object that the window program's shell
// places in the page before any page script runs.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<unknown>;
  transformCallback(fn: (...args: unknown[]) => void): number;
}

declare global {
  interface Window {
    thornvale?: Bridge;
  }
}

// A rejection carries the command's error text; anything else is turned into
// the closest text there is.
function rejection_text(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

function bridge(): Bridge {
  const b = window.thornvale;
  if (!b) throw new Error('the launcher bridge is not available');
  return b;
}

export async function call_command<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  try {
    return (await b.invoke(name, args)) as T;
  } catch (reason) {
    throw new Error(rejection_text(reason));
  }
}

// Subscriptions are requested without waiting; one that fails is dropped.
export function listen<T>(event: string, handler: (payload: T) => void): void {
  try {
    bridge()
      .listen(event, (e) => handler(e.payload as T))
      .catch(() => {});
  } catch {
    // No bridge: the page runs outside the launcher and its start-up fails next.
  }
}

// The shell turns `confirm` into its native OK/Cancel dialog, answered by a
// promise; a plain browser answers at once. Only OK goes on.
export async function ask(question: string): Promise<boolean> {
  return (await window.confirm(question)) === true;
}

export async function choose_folder(title: string): Promise<string | null> {
  const chosen = await call_command<unknown>('dialog.open', { directory: true, title });
  return typeof chosen === 'string' ? chosen : null;
}

export function error_message(error: unknown): string {
  return error instanceof Error ? error.message : rejection_text(error);
}

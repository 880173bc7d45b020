// A stand-in for the shell's `window.thornvale`, for the page's unit tests,
// its browser tests and its benchmark. It records every call and answers
// from a script.
//
// `install_fake_bridge` is self-contained on purpose: the browser tests hand
// its source to the browser (Playwright's addInitScript), so it must not use
// anything from outside its own body.

// One answer: a result, a rejection with an error text, or no answer until
// the test releases the call.
export type Answer = { ok: unknown } | { err: string } | { hold: true };

export interface BridgeScript {
  // A list answers successive calls in turn, its last entry again and again.
  // A command that the script does not name is rejected as the program's
  // dispatcher rejects an unknown name.
  commands: Record<string, Answer | Answer[]>;
  // The answers of `window.confirm`, in turn; the last repeats. Default: OK.
  confirm?: boolean[];
}

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export interface FakeBridge {
  calls: Call[];
  questions: string[];
  listened: string[];
  script: BridgeScript;
  emit(event: string, payload: unknown): void;
  // Answers the oldest held call of this command.
  release(name: string, answer: { ok: unknown } | { err: string }): void;
  names(): string[];
}

declare global {
  interface Window {
    __bridge?: FakeBridge;
  }
}

export function install_fake_bridge(win: Window, script: BridgeScript): FakeBridge {
  const handlers: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
  const held: { name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const served: Record<string, number> = {};
  let callbacks = 0;
  let confirms = 0;
  const clone = (v: unknown): unknown => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  const fake: FakeBridge = {
    calls: [],
    questions: [],
    listened: [],
    script,
    emit(event, payload) {
      for (const handler of handlers[event] ?? []) handler({ event, payload: clone(payload) });
    },
    release(name, answer) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error(`no held call of ${name}`);
      const [call] = held.splice(i, 1);
      if ('ok' in answer) call.resolve(clone(answer.ok));
      else call.reject(answer.err);
    },
    names() {
      return fake.calls.map((c) => c.name);
    },
  };

  win.thornvale = {
    invoke(name: string, args: Record<string, unknown> = {}) {
      fake.calls.push({ name, args: clone(args) as Record<string, unknown> });
      const entry = fake.script.commands[name];
      if (entry === undefined) return Promise.reject(`Command ${name} not found`);
      const list = Array.isArray(entry) ? entry : [entry];
      const n = served[name] ?? 0;
      served[name] = n + 1;
      const answer = list[Math.min(n, list.length - 1)];
      if ('hold' in answer) return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
      return 'ok' in answer ? Promise.resolve(clone(answer.ok)) : Promise.reject(answer.err);
    },
    listen(event: string, handler: (e: { event: string; payload: unknown }) => void) {
      fake.listened.push(event);
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(++callbacks);
    },
    transformCallback() {
      return ++callbacks;
    },
  };
  win.confirm = ((question?: string) => {
    fake.questions.push(String(question));
    const answers = fake.script.confirm ?? [true];
    const answer = answers[Math.min(confirms++, answers.length - 1)];
    return Promise.resolve(answer);
  }) as unknown as Window['confirm'];
  win.__bridge = fake;
  return fake;
}

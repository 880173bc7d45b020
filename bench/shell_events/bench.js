// Counts the events of each round, checks their order, and reports back.
const bridge = window.bench;
let expected = 0, inOrder = true, count = 0;
bridge.listen('progress', ({ payload }) => {
  if (payload.n !== expected) inOrder = false;
  expected = payload.n + 1;
  count += 1;
  if (payload.last) {
    const report = { received: count, inOrder };
    expected = 0; inOrder = true; count = 0;
    bridge.invoke('round_done', report);
  }
}).then(() => bridge.invoke('ready'));

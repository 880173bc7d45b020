// The page's side of the bridge, injected before any page script runs. Every
// call is one message to the shell, answered once: a JSON text on success,
// an array holding the error text otherwise (a value, not an error message,
// so that a text with a NUL in it arrives whole).
(() => {
  const channel = window.webkit.messageHandlers.shell;
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, once ? (value) => { callbacks.delete(id); fn(value); } : fn);
    return id;
  }

  function invoke(cmd, args = {}) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args });
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    return channel.postMessage(message).then(
      (reply) => {
        if (typeof reply === 'string') return JSON.parse(reply);
        throw reply[0];
      },
      (e) => { throw e && e.message !== undefined ? e.message : String(e); });
  }

  function listen(event, handler) {
    const id = transformCallback(handler);
    return invoke('event.listen', { event, target: { kind: 'Any' }, handler: id }).then((eventId) => () => {
      callbacks.delete(id);
      return invoke('event.unlisten', { event, eventId });
    });
  }

  // The shell delivers events in batches, as one JSON text: each event is
  // [name, payload, callback, id, callback, id, ...], for its listeners.
  Object.defineProperty(window, '__shellDeliver', {
    value: (text) => {
      for (const [event, payload, ...targets] of JSON.parse(text)) {
        for (let i = 0; i < targets.length; i += 2) {
          const fn = callbacks.get(targets[i]);
          if (!fn) continue;
          try { fn({ event, id: targets[i + 1], payload }); } catch (e) { console.error(e); }
        }
      }
    },
  });
  Object.defineProperty(window, '__BRIDGE_NAME__', {
    value: Object.freeze({ invoke, listen, transformCallback }),
    enumerable: true,
  });
})();

// The page's alert and confirm as the native message box and OK/Cancel
// question; confirm answers with a promise of true (OK) or false.
(() => {
  const bridge = window.__BRIDGE_NAME__;
  window.alert = (message) => {
    bridge.invoke('dialog.message', { message: String(message ?? ''), kind: 'info', buttons: 'Ok' }).catch(() => {});
  };
  window.confirm = (message) =>
    bridge.invoke('dialog.message', { message: String(message ?? ''), kind: 'info', buttons: 'OkCancel' })
      .then((ok) => ok === true, () => false);
})();

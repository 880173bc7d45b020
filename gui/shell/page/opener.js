// Links to web pages, mail addresses and telephone numbers that would open a
// new tab, or that are clicked with Ctrl or Shift held, go to the default
// browser instead of the page.
(() => {
  const bridge = window.__BRIDGE_NAME__;
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    const url = new URL(link.href, document.baseURI);
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    if (link.target === '_blank' || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      bridge.invoke('opener.open_url', { url: url.href }).catch((err) => console.error(err));
    }
  }, true);
})();

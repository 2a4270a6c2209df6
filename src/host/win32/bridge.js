// The page side of the host bridge on windows, run by the web view before the page's own script
// in every document; it acts only in the top frame.
//
// window.pellaryHost.invoke(command, args) posts the text "<id> " followed by the JSON of
// {command, args} as a web message, and settles when the host's answer with that id arrives:
// the answer's value, or the rejection's.
// listen(event, handler) registers with the host through the framework command
// "plugin:event|listen" and answers a promise of the unlisten function. The host's answers and
// events arrive as JSON web messages ({kind: "answer", id, ok, value | error} and
// {kind: "event", event, payload}); no text of the host's is ever run as script.
(() => {
  'use strict';
  if (window !== window.top || !window.chrome || !window.chrome.webview) return;
  const channel = window.chrome.webview;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  channel.addEventListener('message', (message) => {
    const data = message.data;
    if (data === null || typeof data !== 'object') return;
    if (data.kind === 'answer') {
      const call = pending.get(data.id);
      if (call === undefined) return;
      pending.delete(data.id);
      if (data.ok) call.resolve(data.value);
      else call.reject(data.error);
    } else if (data.kind === 'event') {
      for (const [id, listener] of listeners) {
        if (listener.event === data.event) {
          listener.handler({ event: data.event, id, payload: data.payload });
        }
      }
    }
  });

  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const call = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      channel.postMessage(`${id} ${call}`);
    });

  const listen = async (event, handler) => {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return () => {
      listeners.delete(id);
      return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
    };
  };

  Object.defineProperty(window, 'pellaryHost', { value: Object.freeze({ invoke, listen }) });
})();

// The page side of the host bridge, injected into the main frame before the page's own script.
//
// window.pellaryHost.invoke(command, args) posts {command, args} as JSON text to the host's
// script message handler and settles with the host's reply, which comes back as the text of the
// channel's rejection: the parsed answer, or the rejection's value. listen(event, handler)
// registers with the host through the framework command "plugin:event|listen" and answers a
// promise of the unlisten function. The host delivers an event by calling the bridge's delivery
// function with the event name and the payload's JSON text as arguments: no text is ever spliced
// into a script.
//
// Every frame of the page sees the message handler, so each call travels behind the bridge key:
// a random key made when the application is built and known only to this script, which runs in
// the top frame alone. A sub-frame, a sandboxed one with a null origin included, has no key, and
// the host answers it with a refusal.
#pragma once

#include <string>
#include <string_view>

namespace pellary::host::gtk {

inline constexpr const char* bridge_delivery_call =
    "return window.__pellaryHostDeliver(event, payload);";

// `key` is hexadecimal: nothing but digits and a to f reach the script text.
inline std::string bridge_script(std::string_view key) {
    return R"js((() => {
  'use strict';
  const key = ')js" +
           std::string(key) + R"js(';
  const channel = window.webkit.messageHandlers.pellary;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextListener = 1;

  const invoke = (command, args) =>
    post(key + JSON.stringify({ command: String(command), args: args === undefined ? {} : args }))
      .then(JSON.parse, (rejection) => JSON.parse(rejection.message))
      .then((reply) => {
        if (reply.ok) return reply.value;
        throw reply.error;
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

  const deliver = (event, payload) => {
    const value = JSON.parse(payload);
    for (const [id, listener] of listeners) {
      if (listener.event === event) listener.handler({ event, id, payload: value });
    }
  };

  Object.defineProperty(window, '__pellaryHostDeliver', { value: deliver });
  Object.defineProperty(window, 'pellaryHost', { value: Object.freeze({ invoke, listen }) });
})();
)js";
}

} // namespace pellary::host::gtk

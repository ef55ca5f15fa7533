#pragma once

#include <string_view>

namespace corvelin::app {

// The name of the script message channel the bridge posts to.
inline constexpr char const* bridge_channel = "corvelin";

// The script the host runs at the start of every page (before the page's own
// scripts). It gives the page window.__CORVELIN__ with
//   invoke(command, argsJsonText) -> Promise of the answer,
//   listen(event, handler) -> function that removes the handler,
//   unlisten(event, handler).
// A call travels as one text: the command name as a JSON string, a line
// break, then the argument text unchanged, so the native parser sees 1500.0
// and large integers exactly as the page wrote them.
constexpr std::string_view bridge_script = R"js((function () {
  'use strict';
  if (window.__CORVELIN__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.corvelin;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();

  function invoke(command, args) {
    var text;
    if (args === undefined || args === null) text = '{}';
    else if (typeof args === 'string') text = args;
    else text = JSON.stringify(args);
    return post(JSON.stringify(String(command)) + '\n' + text).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function unlisten(event, handler) {
    var set = listeners.get(event);
    if (set) set.delete(handler);
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return function () { unlisten(event, handler); };
  }
  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler(payload); } catch (error) { console.error(error); }
    });
  }
  Object.defineProperty(window, '__CORVELIN__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __emit: emit }),
    enumerable: false, configurable: false, writable: false
  });
})();
)js";

} // namespace corvelin::app

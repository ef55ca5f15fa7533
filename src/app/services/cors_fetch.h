#pragma once

// Cross-origin fetch: the page's fetch() of an http or https URL outside the
// application's own origin is carried out natively, so the web view's
// cross-origin rules (and the pages' connect-src policy) do not apply to it.
//
// Two halves:
// - cors_fetch_script, run at the start of every page right after the bridge
//   script. It keeps the page's own fetch as window.__CORVELIN_PAGE_FETCH__
//   and puts its own in place, which sends the request's method, headers
//   (User-Agent defaults to navigator.userAgent), body and redirect mode to
//   the commands below and returns a Response whose body is a ReadableStream
//   fed by "fetch_read_body". An AbortSignal cancels the native request and
//   rejects with an "AbortError"; a transport failure rejects with a
//   TypeError, as the page's own fetch does. Response.url and
//   Response.redirected tell the URL after redirects.
// - the commands "plugin:cors-fetch|fetch", "fetch_send", "fetch_read_body",
//   "fetch_cancel", "fetch_cancel_body": arguments and answers exactly as the
//   HTTP plugin's (app/services/http.h), sharing its requests and cookies, but
//   without a URL scope (only http and https are ever fetched).

#include <string_view>

namespace corvelin::app {

class ServiceHost;

void register_cors_fetch_plugin(ServiceHost& app);

constexpr std::string_view cors_fetch_script = R"js((function () {
  'use strict';
  var bridge = window.__CORVELIN__;
  if (!bridge || window.__CORVELIN_PAGE_FETCH__ || typeof window.fetch !== 'function') return;
  var pageFetch = window.fetch.bind(window);
  Object.defineProperty(window, '__CORVELIN_PAGE_FETCH__', {
    value: pageFetch, enumerable: false, configurable: false, writable: false
  });
  var prefix = 'plugin:cors-fetch|';
  function call(command, args) { return bridge.invoke(prefix + command, args); }
  // A response whose body the page never reads would hold its native request
  // (and a transfer waiting on the unread bytes) for good; once the page lets
  // go of both the response and its body's reader, the request is ended.
  var unread = typeof FinalizationRegistry === 'function'
    ? new FinalizationRegistry(function (rid) { call('fetch_cancel_body', { rid: rid }).catch(function () {}); })
    : null;

  function decode(text) {
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }
  function abortError() { return new DOMException('The operation was aborted.', 'AbortError'); }
  function goesNative(url) {
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== window.location.origin;
  }

  async function nativeFetch(input, init) {
    init = init || {};
    var request = input instanceof Request ? input : null;
    var url = new URL(request ? request.url : String(input), window.location.href);
    var method = String(init.method || (request ? request.method : 'GET')).toUpperCase();
    // A plain Headers object keeps names a Request would drop (User-Agent, Referer, Cookie).
    var headers = new Headers(request ? request.headers : undefined);
    new Headers(init.headers).forEach(function (value, name) { headers.set(name, value); });
    var signal = init.signal || (request ? request.signal : null);
    if (signal && signal.aborted) throw abortError();

    var data = null;
    if (init.body !== undefined && init.body !== null) {
      var wrapped = new Response(init.body);
      var type = wrapped.headers.get('content-type');
      if (type && !headers.has('content-type')) headers.set('content-type', type);
      data = Array.from(new Uint8Array(await wrapped.arrayBuffer()));
    } else if (request && method !== 'GET' && method !== 'HEAD') {
      data = Array.from(new Uint8Array(await request.clone().arrayBuffer()));
    }
    if (!headers.has('user-agent')) headers.set('user-agent', navigator.userAgent);
    var pairs = [];
    headers.forEach(function (value, name) { pairs.push([name, value]); });

    var clientConfig = {
      method: method, url: url.href, headers: pairs, data: data,
      redirect: init.redirect || (request ? request.redirect : 'follow')
    };
    var rid = await call('fetch', { clientConfig: clientConfig });
    var aborted = false;
    var onAbort = function () { aborted = true; call('fetch_cancel', { rid: rid }).catch(function () {}); };
    if (signal) signal.addEventListener('abort', onAbort);
    // Aborted while the request was being started: no event will come any more.
    if (signal && signal.aborted) onAbort();

    var head;
    try {
      head = await call('fetch_send', { rid: rid });
    } catch (error) {
      if (signal) signal.removeEventListener('abort', onAbort);
      if (aborted) throw abortError();
      throw new TypeError('Failed to fetch: ' + String(error));
    }
    var nullBody = method === 'HEAD' || [101, 103, 204, 205, 304].indexOf(head.status) >= 0;
    var body = null;
    var keep = { rid: rid };
    if (nullBody) {
      if (signal) signal.removeEventListener('abort', onAbort);
      call('fetch_cancel_body', { rid: rid }).catch(function () {});
    } else {
      body = new ReadableStream({
        pull: function (controller) {
          return call('fetch_read_body', { rid: keep.rid }).then(function (chunk) {
            if (chunk.data) controller.enqueue(decode(chunk.data));
            if (chunk.done) {
              if (signal) signal.removeEventListener('abort', onAbort);
              controller.close();
            }
          }, function (error) {
            if (signal) signal.removeEventListener('abort', onAbort);
            controller.error(aborted ? abortError() : new TypeError(String(error)));
          });
        },
        cancel: function () {
          if (signal) signal.removeEventListener('abort', onAbort);
          return call('fetch_cancel_body', { rid: rid }).catch(function () {});
        }
      });
    }
    var response = new Response(body, {
      status: head.status, statusText: head.statusText, headers: head.headers
    });
    Object.defineProperty(response, 'url', { value: head.url });
    Object.defineProperty(response, 'redirected', { value: head.url !== url.href });
    // The Response may wrap the stream in one of its own, so neither object is a
    // reliable sign of what the page still holds; a token kept by both the
    // Response and the stream's pull is: it goes only when neither can be read.
    if (body && unread) {
      Object.defineProperty(response, '__corvelinBodyToken', { value: keep });
      unread.register(keep, rid);
    }
    return response;
  }

  window.fetch = function fetch(input, init) {
    var target;
    try {
      target = new URL(input instanceof Request ? input.url : String(input), window.location.href);
    } catch (error) {
      return pageFetch(input, init);
    }
    return goesNative(target) ? nativeFetch(input, init) : pageFetch(input, init);
  };
})();
)js";

} // namespace corvelin::app
